// The preview card of an invitation link: an Open Graph block in the inviter's language,
// put into the web client's page for "/invite/<secret>", and the same texts as JSON.
#include "server/accounts/accounts.h"

#include "server/accounts/detail/invites.h"

#include <array>

#include "db/db.h"
#include "http/writer.h"
#include "lang/lang.h"
#include "server/accounts/passwords.h"
#include "server/accounts/seams.h"
#include "server/core/app.h"
#include "server/remote/network.h"
#include "webapp/webapp.h"

namespace brindel::server {

namespace {

// The five texts of a language: the invitation's title with the inviter's name ("%s"), its
// description, a sign-in link's title and description, and the title without a name.
struct CardTexts {
  // Compared whole with the result of lang::base in textsOf, so it must hold a bare base language
  // and no region.
  std::string_view lang;
  // The position is the contract with cardOf: 0 and 1 make the card with a name, 4 and 1 the one
  // without, 2 and 3 the one for an account that exists already. Reordering the texts means
  // changing those indexes too.
  std::array<std::string_view, 5> t;
};

// English has to stay first, because textsOf falls back to element 0. The count is written out:
// with one entry too many the table does not compile, and with one too few the last element has an
// empty language and empty texts, which an empty base language would match.
constexpr std::array<CardTexts, 11> kInviteTitles = {{
    {"en",
     {"%s invites you to Brindel", "Films and series are waiting for you: open the link to create your account.",
      "Your Brindel account is ready", "Open the link to choose your password.", "An invitation to Brindel"}},
    {"fr",
     {"%s t’invite sur Brindel", "Des films et des séries t’attendent : ouvre le lien pour créer ton compte.",
      "Ton compte Brindel est prêt", "Ouvre le lien pour choisir ton mot de passe.", "Une invitation à Brindel"}},
    {"de",
     {"%s lädt dich zu Brindel ein",
      "Filme und Serien warten auf dich: Öffne den Link, um dein Konto zu erstellen.", "Dein Brindel-Konto ist bereit",
      "Öffne den Link, um dein Passwort festzulegen.", "Eine Einladung zu Brindel"}},
    {"es",
     {"%s te invita a Brindel", "Películas y series te esperan: abre el enlace para crear tu cuenta.",
      "Tu cuenta de Brindel está lista", "Abre el enlace para elegir tu contraseña.", "Una invitación a Brindel"}},
    {"it",
     {"%s ti invita su Brindel", "Film e serie ti aspettano: apri il link per creare il tuo account.",
      "Il tuo account Brindel è pronto", "Apri il link per scegliere la tua password.", "Un invito su Brindel"}},
    {"nl",
     {"%s nodigt je uit voor Brindel", "Films en series wachten op je: open de link om je account aan te maken.",
      "Je Brindel-account is klaar", "Open de link om je wachtwoord te kiezen.", "Een uitnodiging voor Brindel"}},
    {"pt",
     {"%s convida você para o Brindel", "Filmes e séries esperam por você: abra o link para criar sua conta.",
      "Sua conta Brindel está pronta", "Abra o link para escolher sua senha.", "Um convite para o Brindel"}},
    {"ru",
     {"%s приглашает тебя в Brindel", "Фильмы и сериалы ждут тебя: открой ссылку, чтобы создать аккаунт.",
      "Твой аккаунт Brindel готов", "Открой ссылку, чтобы выбрать пароль.", "Приглашение в Brindel"}},
    {"ja",
     {"%sさんからBrindelへの招待", "映画やシリーズが待っています。リンクを開いてアカウントを作成してください。",
      "Brindelのアカウントの準備ができました", "リンクを開いてパスワードを設定してください。", "Brindelへの招待"}},
    {"ko",
     {"%s님이 Brindel에 초대했습니다", "영화와 시리즈가 기다리고 있어요. 링크를 열어 계정을 만드세요.",
      "Brindel 계정이 준비되었습니다", "링크를 열어 비밀번호를 정하세요.", "Brindel 초대"}},
    {"zh",
     {"%s 邀请你加入 Brindel", "电影和剧集正等着你：打开链接创建你的账户。", "你的 Brindel 账户已就绪",
      "打开链接设置你的密码。", "Brindel 邀请"}},
}};

// The reference points into the constant table, so it stays valid after the temporary string
// passed as the base language is gone.
const CardTexts& textsOf(std::string_view base) {
  for (const CardTexts& c : kInviteTitles)
    if (c.lang == base) return c;
  return kInviteTitles[0];
}

// Only the first "%s" stands for the name: a name holding "%s" itself is inserted once.
std::string withName(std::string_view text, std::string_view name) {
  std::string out(text);
  // The 2 is the length of the placeholder: "%s invites you to Brindel" with the name Ana gives
  // "Ana invites you to Brindel". A text without a placeholder comes back unchanged.
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, name);
  return out;
}

// Makes a text fit for a double-quoted attribute. Input and output are separate strings, so the
// ampersand of an entity just added is not escaped a second time. Bytes of multibyte UTF-8
// characters match none of the cases and pass through whole.
std::string htmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// The inviter's shown name and interface language; both empty when there is none.
std::pair<std::string, std::string> inviterOf(App& app, std::string_view secret) {
  // Both strings start empty and the query's outcome is dropped, so a failed lookup costs the card
  // its name, not the whole card. The table is searched by tokenHash of the secret, and the inner
  // join gives no row when created_by matches no user.
  std::string name, lang;
  (void)app.db
      ->queryRow("SELECT CASE WHEN u.name = '' THEN u.username ELSE u.name END, u.ui_lang FROM invitations i "
                 "JOIN users u ON u.id = i.created_by WHERE i.token = ?",
                 tokenHash(secret))
      .scan(name, lang);
  return {name, lang};
}

}  // namespace

// Gives no card for an invitation that is unknown or no longer live, which invitePages takes as
// the sign to leave the request to the next handler.
std::optional<InviteCard> cardOf(App& app, std::string_view secret) {
  auto inv = getInvitation(app, secret);
  if (!inv || !invitationLive(*inv, base::unixSeconds(app.clock->now()))) return std::nullopt;
  auto [name, lang] = inviterOf(app, secret);
  // The language is chosen in three steps: the inviter's own, then the one the mainLang seam
  // reports, then English when that seam is not set.
  if (lang.empty()) {
    AccountSeams* s = accountSeams(app);
    lang = s && s->mainLang ? s->mainLang(app) : "en";
  }
  const CardTexts& texts = textsOf(brindel::lang::base(lang));
  // Tested before the name: an invitation tied to an account gets the sign-in texts even when the
  // inviter is known.
  if (inv->account != 0) return InviteCard{std::string(texts.t[2]), std::string(texts.t[3])};
  if (!name.empty()) return InviteCard{withName(texts.t[0], name), std::string(texts.t[1])};
  return InviteCard{std::string(texts.t[4]), std::string(texts.t[1])};
}

// The attribute part of each item goes out as it is and must stay a literal. Values from the
// arguments pass through htmlText first, since a quote in an inviter's name would otherwise end
// the content attribute early.
std::string cardMeta(std::string_view title, std::string_view description, std::string_view picture,
                     std::string_view page) {
  // The second member owns its text because htmlText returns a temporary, which a string_view
  // would outlive.
  const std::pair<std::string_view, std::string> items[] = {
      {"property=\"og:type\"", "website"},
      {"property=\"og:site_name\"", "Brindel"},
      {"property=\"og:title\"", htmlText(title)},
      {"property=\"og:description\"", htmlText(description)},
      {"property=\"og:image\"", htmlText(picture)},
      {"property=\"og:image:width\"", "1200"},
      {"property=\"og:image:height\"", "630"},
      {"property=\"og:url\"", htmlText(page)},
      {"name=\"twitter:card\"", "summary_large_image"},
  };
  std::string out;
  for (const auto& [attr, content] : items) {
    out += "<meta ";
    out += attr;
    out += " content=\"" + content + "\" />";
  }
  return out;
}

// Wraps the next handler and answers only when the path, the invitation and the index page are all
// usable; in every other case next handles the untouched request. The handler keeps a plain
// pointer to the app, which must outlive it, but shares ownership of the files.
http::Handler invitePages(App& app, std::shared_ptr<webapp::FileSet> files, http::Handler next) {
  App* a = &app;
  return [a, files = std::move(files), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    constexpr std::string_view kPrefix = "/invite/";
    if (!r.path.starts_with(kPrefix)) return next(w, r);
    // Everything after the prefix counts as the secret, later slashes included: "/invite/abc/x"
    // looks up "abc/x".
    auto card = cardOf(*a, std::string_view(r.path).substr(kPrefix.size()));
    if (!card) return next(w, r);
    auto index = files->open("index.html");
    if (!index || index->dir || !index->content) return next(w, r);
    // Asking for the full size yields the whole page as a string of its own, so the insertion
    // below changes this response only.
    std::string page = index->content->head(size_t(index->content->size()));
    const std::string base = publicBase(*a, r);
    // The block goes right before the first closing head tag. A page without one is still served,
    // just without the card.
    if (size_t at = page.find("</head>"); at != std::string::npos)
      page.insert(at, cardMeta(card->title, card->description, base + "/invite-card.jpg", base + r.path));
    w.header().set("Content-Type", "text/html; charset=utf-8");
    // The page depends on whether the invitation is still live, so a stored copy has to be
    // revalidated before it is used again.
    w.header().set("Cache-Control", "no-cache");
    w.writeHeader(200);
    (void)w.write(page);
  };
}

}  // namespace brindel::server
