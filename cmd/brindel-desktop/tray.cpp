// The tray menu, rebuilt from the shell's state, in the user's language.
#include <map>

#include "base/embed.h"
#include "desktop.h"

namespace brindel::embedded {
const base::EmbeddedFS& desktop_ui();
}

namespace brindel::desktop {

namespace tray_detail {

// The English texts, in the order of each language's list below.
const char* const kKeys[] = {
    "Open Brindel",
    "Copy the address",
    "Start with this computer",
    "Open the log",
    "Quit Brindel",
    "Quit Brindel (stops the server)",
    "Manage servers…",
    "The server could not start",
    "Brindel %s is available: see what is new",
};

// texts must follow the order of kKeys, one for each key: table() pairs them by index, and a
// missing text would be a null pointer turned into a std::string. The 9 here and in table() must
// grow together with kKeys.
struct Lang {
  const char* code;
  const char* texts[9];
};

// English needs no entry, as tr falls back to the key itself. The last text of each language must
// keep its "%s", where tr puts the version.
const Lang kLangs[] = {
    {"fr",
     {"Ouvrir Brindel", "Copier l’adresse", "Démarrer avec cet ordinateur", "Ouvrir le journal", "Quitter Brindel",
      "Quitter Brindel (arrête le serveur)", "Gérer les serveurs…", "Le serveur n’a pas pu démarrer",
      "Brindel %s est disponible : voir les nouveautés"}},
    {"de",
     {"Brindel öffnen", "Adresse kopieren", "Mit diesem Computer starten", "Protokoll öffnen", "Brindel beenden",
      "Brindel beenden (stoppt den Server)", "Server verwalten…", "Der Server konnte nicht starten",
      "Brindel %s ist verfügbar: Neuerungen ansehen"}},
    {"es",
     {"Abrir Brindel", "Copiar la dirección", "Iniciar con este ordenador", "Abrir el registro", "Salir de Brindel",
      "Salir de Brindel (detiene el servidor)", "Gestionar servidores…", "El servidor no pudo iniciarse",
      "Brindel %s está disponible: ver las novedades"}},
    {"it",
     {"Apri Brindel", "Copia l'indirizzo", "Avvia con questo computer", "Apri il registro", "Esci da Brindel",
      "Esci da Brindel (arresta il server)", "Gestisci i server…", "Il server non è riuscito ad avviarsi",
      "Brindel %s è disponibile: scopri le novità"}},
    {"nl",
     {"Brindel openen", "Adres kopiëren", "Starten met deze computer", "Logboek openen", "Brindel afsluiten",
      "Brindel afsluiten (stopt de server)", "Servers beheren…", "De server kon niet starten",
      "Brindel %s is beschikbaar: bekijk wat er nieuw is"}},
    {"pt",
     {"Abrir o Brindel", "Copiar o endereço", "Iniciar com este computador", "Abrir o registo", "Sair do Brindel",
      "Sair do Brindel (para o servidor)", "Gerir servidores…", "O servidor não conseguiu iniciar",
      "O Brindel %s está disponível: ver as novidades"}},
    {"ru",
     {"Открыть Brindel", "Скопировать адрес", "Запускать вместе с компьютером", "Открыть журнал",
      "Выйти из Brindel", "Выйти из Brindel (останавливает сервер)", "Управление серверами…",
      "Не удалось запустить сервер", "Доступна версия Brindel %s: что нового"}},
    {"ja",
     {"Brindel を開く", "アドレスをコピー", "このコンピュータと一緒に起動", "ログを開く", "Brindel を終了",
      "Brindel を終了（サーバーを停止）", "サーバーを管理…", "サーバーを起動できませんでした",
      "Brindel %s が公開されています：新機能を見る"}},
    {"ko",
     {"Brindel 열기", "주소 복사", "컴퓨터와 함께 시작", "로그 열기", "Brindel 종료", "Brindel 종료 (서버 중지)",
      "서버 관리…", "서버를 시작할 수 없습니다", "새 버전 Brindel %s을 사용할 수 있습니다: 새로운 기능 보기"}},
    {"zh",
     {"打开 Brindel", "复制地址", "随此电脑启动", "打开日志", "退出 Brindel", "退出 Brindel（停止服务器）",
      "管理服务器…", "服务器无法启动", "Brindel %s 已发布：查看新功能"}},
};

// Built once: language code to the map from English text to translation.
const std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>& table() {
  // A local static is initialised once even when several threads arrive together, and it is not
  // changed afterwards, so reading it needs no lock. std::less<> lets tr look up a string_view
  // without building a string.
  static const auto t = [] {
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> m;
    for (auto& l : kLangs)
      for (size_t i = 0; i < 9; ++i) m[l.code][kKeys[i]] = l.texts[i];
    return m;
  }();
  return t;
}

}  // namespace tray_detail

// An unknown language or text leaves the English. With "de" and the value "1.4.0", the release
// text becomes "Brindel 1.4.0 ist verfügbar: Neuerungen ansehen". Without a value a "%s" would
// stay in the text.
std::string Desktop::tr(std::string_view english, std::string_view value) const {
  std::string text(english);
  auto& t = tray_detail::table();
  if (auto l = t.find(uiLang_); l != t.end())
    if (auto it = l->second.find(english); it != l->second.end()) text = it->second;
  if (!value.empty())
    if (auto p = text.find("%s"); p != std::string::npos) text.replace(p, 2, value);
  return text;
}

// Builds the whole menu anew from the present state. The callbacks run later, so they capture what
// they need by value, besides the desktop itself, which must outlive the menu.
std::vector<shell::MenuItem> Desktop::trayMenu() {
  using shell::MenuItem;
  Settings s;
  View h;
  std::optional<Release> rel;
  {
    // One copy under the lock gives the items a consistent state. The lock must end before the
    // items are built, because lanAddress takes stateMu_ too.
    std::lock_guard lk(stateMu_);
    s = live_;
    h = hostView_;
    rel = newest_;
  }
  std::vector<MenuItem> m;
  if (rel) {
    auto notes = rel->notes;
    m.push_back(MenuItem::text(tr("Brindel %s is available: see what is new", rel->version), [this, notes](bool) {
      // Only a web page is handed to the browser: the manifest names the address.
      if (notes.starts_with("https://") && app_) app_->openBrowser(notes);
    }));
    m.push_back(MenuItem::separator());
  }
  m.push_back(MenuItem::text(tr("Open Brindel"), [this](bool) { show(); }));
  m.back().primary = true;  // what a click on the icon does
  m.push_back(MenuItem::text(tr("Manage servers…"), [this](bool) { manage(); }));
  if (s.host) {
    m.push_back(MenuItem::separator());
    if (h.name == "on") {
      // The address is fixed when the menu is built, so a changed one is copied only after the
      // next fillTray.
      if (auto addr = lanAddress(); !addr.empty())
        m.push_back(MenuItem::text(tr("Copy the address"), [this, addr](bool) {
          if (app_) app_->setClipboard(addr);
        }));
      // Asked at each rebuild rather than remembered, so a login entry changed outside the program
      // shows up with the next menu.
      bool login = d_.loginEnabled && d_.loginEnabled();
      m.push_back(MenuItem::checkbox(tr("Start with this computer"), login, [this](bool on) {
        if (d_.setLogin) d_.setLogin(on);
      }));
    }
    if (h.name == "failed" || h.name == "ffmpeg" || h.name == "port") {
      // A notice without an action, hence disabled. The three names are the host states shown as a
      // failed start; the log item below stays available for the reason.
      auto item = MenuItem::text(tr("The server could not start"));
      item.disabled = true;
      m.push_back(std::move(item));
    }
    m.push_back(MenuItem::text(tr("Open the log"), [this](bool) {
      if (d_.openFile) d_.openFile(logPath());
    }));
  }
  m.push_back(MenuItem::separator());
  // Both texts quit in the same way; the longer one warns that a running server goes with the
  // program.
  m.push_back(MenuItem::text(tr(h.name == "on" ? "Quit Brindel (stops the server)" : "Quit Brindel"), [this](bool) {
    if (app_) app_->quit();
  }));
  return m;
}

// trayMu_ is held while the menu is built and set, so of two threads the slower cannot put an
// older menu over a newer one. The order is trayMu_, then stateMu_ inside trayMenu: a caller that
// holds stateMu_ must release it first.
void Desktop::fillTray() {
  std::lock_guard lk(trayMu_);
  auto menu = trayMenu();
  if (tray_) tray_->setMenu(std::move(menu));
}

// Needs the tray to be set already, and does nothing without one. A missing picture leaves the
// icon unset but not the rest.
void Desktop::makeTray() {
  if (!tray_) return;
  if (auto icon = embedded::desktop_ui().find("tray.png")) tray_->setIcon(std::string(*icon));
  tray_->setTooltip(kAppName);
  tray_->onClick([this] { show(); });
  // The menu starts empty; fillTray puts in the items.
  tray_->setMenu({});
}

}  // namespace brindel::desktop
