// The window shell on GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator: the toolkit module
// (see shell/toolkit.h).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/jsonvalue.h"
#include "shell/shell.h"
#include "shell/toolkit.h"

namespace brindel::shell {

namespace gtk_detail {

constexpr const char* kScheme = "brindel";
constexpr const char* kOrigin = "brindel://app";

// The thread that started the toolkit (and runs its loop).
std::thread::id mainThread;
bool onMain() { return std::this_thread::get_id() == mainThread; }

// Runs one posted function on the main loop and frees it. Returning G_SOURCE_REMOVE matters: a
// source that stayed would call the deleted function again.
gboolean runPosted(gpointer p) {
  auto* fn = static_cast<std::function<void()>*>(p);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

// Queues fn for the main loop, even when called on the main thread, so it does not run before post
// returns. Functions run in the order posted. The default priority puts them ahead of redraws and
// ordinary idle work. The heap copy belongs to runPosted.
void post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new std::function<void()>(std::move(fn)), nullptr);
}

// Runs fn on the main thread and waits for its value (at once when already there).
template <class T>
T onMainWait(std::function<T()> fn) {
  // Posting and waiting from the main thread would deadlock, since the blocked thread is the one
  // that has to run fn. From another thread the wait lasts until the loop gets to it, so the loop
  // must be running or about to run.
  if (onMain()) return fn();
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto pr = std::make_shared<std::promise<T>>();
  auto fut = pr->get_future();
  post([pr, fn] { pr->set_value(fn()); });
  return fut.get();
}

std::string absoluteURL(const std::string& url) {
  if (url.starts_with("/")) return std::string(kOrigin) + url;
  return url;
}

// Gives pages window.brindelShell.post on top of the script message handler named "brindel", the
// name build registers. A second run returns early, and the catch keeps a failed post from
// breaking the page's own script.
const char* kPostShim =
    "(function(){if(window.brindelShell)return;window.brindelShell={post:function(t){"
    "try{window.webkit.messageHandlers.brindel.postMessage(String(t));}catch(e){}}};})();";

class GtkWindowImpl;

// Shared by the application, its windows, the tray and the scheme handler. GtkApplicationImpl owns
// it and the others hold plain pointers, so those are good only while the application lives.
struct AppState {
  AppOptions opt;
  ToolkitHost host;
  WebKitWebContext* context = nullptr;
  // Keeps the window objects alive whatever the caller does with its handle, because the GTK
  // signal handlers carry plain pointers to them.
  std::vector<std::shared_ptr<GtkWindowImpl>> windows;
  std::vector<std::function<void()>> started;
  bool quitting = false;
};

// ---- asset requests of the internal origin ----

struct PendingAsset {
  // Holds the reference taken in onAsset; finishAsset drops it after answering.
  WebKitURISchemeRequest* req;
  AssetResponse resp;
};

// Turns the handler's answer into a WebKit response. It runs on the main loop, because WebKit's
// objects may not be used from the worker thread that produced the answer.
gboolean finishAsset(gpointer p) {
  auto* pa = static_cast<PendingAsset*>(p);
  auto& r = pa->resp;
  // The bytes are a copy of the body, so WebKit can go on reading the stream after pa is deleted
  // below.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string type = "application/octet-stream";
  for (auto& [k, v] : r.headers) {
    // WebKit takes the content type apart from the other headers. The name is matched in any case,
    // so "content-type: text/html" counts, and the last one wins if there are several.
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) type = v;
    soup_message_headers_append(h, k.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(pa->req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(bytes);
  g_object_unref(pa->req);
  delete pa;
  return G_SOURCE_REMOVE;
}

// Called on the main thread for requests of the internal scheme. It copies method, target, headers
// and body into a plain AssetRequest, so the worker thread can run the handler without reading
// from WebKit, and the answer comes back through finishAsset.
void onAsset(WebKitURISchemeRequest* req, gpointer data) {
  auto* st = static_cast<AppState*>(data);
  AssetRequest ar;
  const char* m = webkit_uri_scheme_request_get_http_method(req);
  ar.method = m ? m : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  std::string host = "app";
  if (parsed) {
    const char* p = g_uri_get_path(parsed);
    const char* q = g_uri_get_query(parsed);
    ar.target = (p && *p) ? p : "/";
    if (q) ar.target += std::string("?") + q;
    if (const char* hh = g_uri_get_host(parsed)) host = hh;
    g_uri_unref(parsed);
  } else {
    ar.target = "/";
  }
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer out) {
          static_cast<AssetRequest*>(out)->headers.emplace_back(name, value);
        },
        &ar);
  }
  // Any Host already present goes first, so the handler sees exactly one, taken from the URI, or
  // "app" when the URI gives none.
  std::erase_if(ar.headers, [](auto& f) { return g_ascii_strcasecmp(f.first.c_str(), "Host") == 0; });
  ar.headers.emplace_back("Host", host);
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(req)) {
    char buf[16384];
    for (;;) {
      gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
      // The size is tested before each append, so the kept body can pass 4 MiB by at most one
      // read: at 4194304 bytes another 16384 may still be added. An error ends the loop like the
      // end of the stream does.
      if (n <= 0 || ar.body.size() > (4u << 20)) break;
      ar.body.append(buf, static_cast<size_t>(n));
    }
    g_object_unref(body);
  }
  // WebKit's own reference is not promised to last beyond this callback, and the answer comes
  // later from another thread.
  g_object_ref(req);
  // Copied so that the thread does not reach into AppState.
  auto handler = st->opt.assets;
  // The handler may wait (a search of the network, the launch gate): never on the main thread.
  std::thread([req, handler, ar = std::move(ar)] {
    AssetResponse r;
    if (handler) {
      r = handler(ar);
    } else {
      r.status = 404;
    }
    g_idle_add(finishAsset, new PendingAsset{req, std::move(r)});
  }).detach();
}

// ---- windows ----

class GtkWindowImpl : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(AppState* st, WindowOptions opt) : st_(st), opt_(std::move(opt)) {}

  // Creates the widgets and connects their signals. It must run on the main thread and before the
  // other operations, which use win_ and view_ without testing them; createWindow sees to both.
  void build() {
    win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win_), opt_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win_), opt_.width, opt_.height);
    if (opt_.minWidth > 0 || opt_.minHeight > 0) {
      GdkGeometry g{};
      g.min_width = opt_.minWidth;
      g.min_height = opt_.minHeight;
      gtk_window_set_geometry_hints(GTK_WINDOW(win_), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (opt_.bounds) gtk_window_move(GTK_WINDOW(win_), opt_.bounds->X, opt_.bounds->Y);
    ucm_ = webkit_user_content_manager_new();
    // Scripts run in the order added, so the start script can already use the post function. Both
    // go into the top frame only, and must be in place before the page is loaded at the end of
    // build.
    webkit_user_content_manager_add_script(
        ucm_, webkit_user_script_new(kPostShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    if (!opt_.startScript.empty())
      webkit_user_content_manager_add_script(
          ucm_, webkit_user_script_new(opt_.startScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_register_script_message_handler(ucm_, "brindel");
    g_signal_connect(ucm_, "script-message-received::brindel", G_CALLBACK(+[](WebKitUserContentManager*,
                                                                                WebKitJavascriptResult* r, gpointer p) {
                       auto* self = static_cast<GtkWindowImpl*>(p);
                       JSCValue* v = webkit_javascript_result_get_js_value(r);
                       char* s = jsc_value_to_string(v);
                       std::string text = s ? s : "";
                       g_free(s);
                       if (self->st_->opt.onMessage) self->st_->opt.onMessage(text);
                     }),
                     this);
    // Context and content manager can be given only at construction, hence g_object_new. The
    // context is what makes the internal scheme known to this view.
    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", st_->context, "user-content-manager", ucm_,
                                    nullptr));
    // GDK wants channels from 0 to 1, so 128 becomes about 0.5.
    GdkRGBA bg{opt_.bgRed / 255.0, opt_.bgGreen / 255.0, opt_.bgBlue / 255.0, opt_.bgAlpha / 255.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &bg);
    gtk_container_add(GTK_CONTAINER(win_), view_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer p) {
                       // A load passes through several stages and only the last is reported.
                       // WebKit also sends it after a load that failed.
                       if (ev != WEBKIT_LOAD_FINISHED) return;
                       auto* self = static_cast<GtkWindowImpl*>(p);
                       const char* u = webkit_web_view_get_uri(v);
                       for (auto& fn : self->navigated_) fn(u ? u : "");
                     }),
                     this);
    g_signal_connect(win_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                       auto* self = static_cast<GtkWindowImpl*>(p);
                       // While quitting, the closing handlers are not asked, so none of them can
                       // hold up the exit.
                       if (self->st_->quitting) return FALSE;
                       // The first handler to return true cancels the close, and the ones after it
                       // are not called.
                       for (auto& fn : self->closing_)
                         if (fn()) return TRUE;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(win_, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) {
                       // GTK 3 has no call that tells whether a window is minimised, so the state
                       // is remembered from these events. It is written and read on the main
                       // thread only, and so needs no lock.
                       static_cast<GtkWindowImpl*>(p)->iconified_ =
                           (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                       return FALSE;
                     }),
                     this);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), absoluteURL(opt_.url).c_str());
    gtk_widget_show(view_);
    if (opt_.hidden) {
      gtk_widget_realize(win_);  // exists for the window system, not shown
    } else {
      gtk_widget_show_all(win_);
    }
  }

  void show() override {
    // The captured shared pointer keeps the object alive until the queued call has run; the other
    // posted operations do the same.
    post([s = shared_from_this()] {
      gtk_widget_show_all(s->win_);
    });
  }
  void hide() override {
    auto s = shared_from_this();
    auto fn = [s] { gtk_widget_hide(s->win_); };
    // On the main thread the window is hidden before hide returns, ahead of anything already
    // queued, unlike show and focus, which always queue.
    if (onMain()) {
      fn();
    } else {
      post(fn);
    }
  }
  void focus() override {
    post([s = shared_from_this()] { gtk_window_present(GTK_WINDOW(s->win_)); });
  }
  void restore() override {
    post([s = shared_from_this()] {
      // Tested when the posted call runs, not when restore is called, so it sees the latest state.
      if (s->iconified_) gtk_window_deiconify(GTK_WINDOW(s->win_));
    });
  }
  bool minimised() override {
    auto s = shared_from_this();
    return onMainWait<bool>([s] { return s->iconified_; });
  }
  bool visible() override {
    auto s = shared_from_this();
    return onMainWait<bool>([s] { return gtk_widget_get_visible(s->win_) != FALSE; });
  }
  Rect bounds() override {
    auto s = shared_from_this();
    return onMainWait<Rect>([s] {
      Rect r;
      // This is the position in the form gtk_window_move takes, so it can be given back as the
      // bounds of a new window.
      gtk_window_get_position(GTK_WINDOW(s->win_), &r.X, &r.Y);
      gtk_window_get_size(GTK_WINDOW(s->win_), &r.width, &r.height);
      return r;
    });
  }
  std::string url() override {
    auto s = shared_from_this();
    return onMainWait<std::string>([s] {
      // WebKit gives null while no page has been loaded, which is returned as an empty string.
      const char* u = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(s->view_));
      return std::string(u ? u : "");
    });
  }
  void setURL(const std::string& url) override {
    post([s = shared_from_this(), u = absoluteURL(url)] {
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(s->view_), u.c_str());
    });
  }
  void runScript(const std::string& js) override {
    post([s = shared_from_this(), js] {
      // The length -1 means the text ends at its null byte. With no callback given, the script's
      // result and its errors are dropped.
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(s->view_), js.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }
  // Handlers add up rather than replace each other, and run in the order added.
  void onNavigated(std::function<void(const std::string&)> fn) override { navigated_.push_back(std::move(fn)); }
  void onClosing(std::function<bool()> fn) override { closing_.push_back(std::move(fn)); }

 private:
  AppState* st_;
  WindowOptions opt_;
  GtkWidget* win_ = nullptr;
  GtkWidget* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  bool iconified_ = false;
  std::vector<std::function<void(const std::string&)>> navigated_;
  std::vector<std::function<bool()>> closing_;
};

// ---- tray ----

class GtkTrayImpl : public Tray, public std::enable_shared_from_this<GtkTrayImpl> {
 public:
  GtkTrayImpl(AppState* st) : st_(st) {}

  void build() {
    menu_ = gtk_menu_new();
    ind_ = app_indicator_new(st_->opt.id.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(ind_, APP_INDICATOR_STATUS_ACTIVE);
    // The menu is attached once, while empty; apply later changes its entries in place.
    app_indicator_set_menu(ind_, GTK_MENU(menu_));
  }

  void setIcon(std::string png) override {
    // The indicator takes icons by name from a folder: the picture is written there.
    auto dir = std::filesystem::path(st_->opt.configDir) / "icons";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The file name without its suffix must match the icon name given to the indicator below.
    auto file = dir / "brindel-tray.png";
    // The file is written on the calling thread and before the post, so it exists by the time the
    // indicator looks for it. A failed write leaves the icon as it was, which also covers a folder
    // that could not be created.
    if (!st_->host.writeFile(file.string(), png)) return;
    post([s = shared_from_this(), d = dir.string()] {
      app_indicator_set_icon_theme_path(s->ind_, d.c_str());
      app_indicator_set_icon_full(s->ind_, "brindel-tray", "Brindel");
    });
  }
  void setTooltip(std::string text) override {
    post([s = shared_from_this(), text] { app_indicator_set_title(s->ind_, text.c_str()); });
  }
  void onClick(std::function<void()> fn) override { click_ = std::move(fn); }
  void setMenu(std::vector<MenuItem> items) override {
    // Queued even on the main thread: a menu entry's own handler may call setMenu, and replacing
    // the items at once would destroy the function being run.
    post([s = shared_from_this(), items = std::move(items)]() mutable { s->apply(std::move(items)); });
  }

 private:
  void apply(std::vector<MenuItem> items) {
    // GTK returns a fresh list, so destroying the children does not disturb the walk. Freeing it
    // releases only the list's cells.
    GList* kids = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* k = kids; k; k = k->next) gtk_widget_destroy(GTK_WIDGET(k->data));
    g_list_free(kids);
    // Replaced only after the old widgets are gone, since their signals point at the onClick
    // members of the old items. The new vector must not grow or shrink until the next apply, for
    // the same reason.
    items_ = std::move(items);
    GtkWidget* first = nullptr;
    for (size_t i = 0; i < items_.size(); ++i) {
      auto& m = items_[i];
      GtkWidget* w = nullptr;
      if (m.kind == MenuItem::Kind::Separator) {
        w = gtk_separator_menu_item_new();
      } else if (m.kind == MenuItem::Kind::Checkbox) {
        w = gtk_check_menu_item_new_with_label(m.label.c_str());
        // Set before the signal is connected, so the initial mark does not count as a click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), m.checked);
        g_signal_connect(w, "toggled", G_CALLBACK(+[](GtkCheckMenuItem* c, gpointer p) {
                           auto* fn = static_cast<std::function<void(bool)>*>(p);
                           if (*fn) (*fn)(gtk_check_menu_item_get_active(c) != FALSE);
                         }),
                         &m.onClick);
      } else {
        w = gtk_menu_item_new_with_label(m.label.c_str());
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                           auto* fn = static_cast<std::function<void(bool)>*>(p);
                           if (*fn) (*fn)(false);
                         }),
                         &m.onClick);
        // Only an enabled plain entry qualifies, and the last one wins: of two primary entries A
        // and B, B is taken.
        if (m.primary && !m.disabled) first = w;
      }
      if (m.disabled) gtk_widget_set_sensitive(w, FALSE);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      gtk_widget_show(w);
    }
    // Indicators have no plain click: the middle click chooses the primary entry.
    if (first) app_indicator_set_secondary_activate_target(ind_, first);
  }

  AppState* st_;
  AppIndicator* ind_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<MenuItem> items_;  // their handlers outlive the menu's widgets
  std::function<void()> click_;
};

// ---- the application ----

class GtkApplicationImpl : public Application {
 public:
  explicit GtkApplicationImpl(std::unique_ptr<AppState> st) : st_(std::move(st)) {}

  std::shared_ptr<Window> createWindow(const WindowOptions& opt) override {
    auto w = std::make_shared<GtkWindowImpl>(st_.get(), opt);
    // Waits, so the caller gets a finished window. The returned true is a dummy, because
    // onMainWait needs a value to pass on and cannot take void.
    onMainWait<bool>([w] {
      w->build();
      return true;
    });
    st_->windows.push_back(w);
    return w;
  }
  std::shared_ptr<Tray> createTray() override {
    auto t = std::make_shared<GtkTrayImpl>(st_.get());
    onMainWait<bool>([t] {
      t->build();
      return true;
    });
    tray_ = t;
    return t;
  }
  void onStarted(std::function<void()> fn) override { st_->started.push_back(std::move(fn)); }
  base::Result<void> run() override {
    // Queued before the loop starts, so the functions run from inside it.
    post([this] {
      for (auto& fn : st_->started) fn();
    });
    gtk_main();
    // Set here too, for a loop that ended without quit, so that closing handlers cannot cancel
    // anything during the shutdown step.
    st_->quitting = true;
    if (st_->opt.onShutdown) st_->opt.onShutdown();
    return {};
  }
  void quit() override {
    post([this] {
      st_->quitting = true;
      gtk_main_quit();
    });
  }
  void dispatch(std::function<void()> fn) override { post(std::move(fn)); }
  void setClipboard(std::string text) override {
    post([text] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1); });
  }
  void openBrowser(std::string url) override {
    // Other schemes, such as file: or mailto:, are dropped silently. The match is exact, so an
    // upper-case scheme is dropped as well.
    if (!url.starts_with("https://") && !url.starts_with("http://")) return;
    st_->host.openURL(url);
  }

 private:
  std::unique_ptr<AppState> st_;
  std::shared_ptr<GtkTrayImpl> tray_;
};

}  // namespace gtk_detail

}  // namespace brindel::shell

// The module's entry (shell/toolkit.h).
extern "C" __attribute__((visibility("default"))) brindel::base::Result<std::unique_ptr<brindel::shell::Application>>
brindel_shell_start(brindel::shell::AppOptions opt, const brindel::shell::ToolkitHost& host) {
  using namespace brindel;
  using namespace brindel::shell::gtk_detail;
  // The checking form returns false when there is no display, where gtk_init would end the
  // process.
  if (!gtk_init_check(nullptr, nullptr)) return base::fail(base::ErrorKind::Unsupported, "cannot open the display");
  // Set before a window or tray can exist, because onMain compares with it to choose between a
  // direct call and a post.
  mainThread = std::this_thread::get_id();
  auto st = std::make_unique<AppState>();
  st->opt = std::move(opt);
  st->host = host;
  g_set_application_name(st->opt.name.c_str());
  std::string dataDir = st->opt.webviewDir;
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", (dataDir + "/cache").c_str(), nullptr);
  st->context = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  // The plain pointer stays good after st is moved below: the move hands over ownership, while the
  // AppState itself stays where it is.
  webkit_web_context_register_uri_scheme(st->context, kScheme, onAsset, st.get(), nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(st->context);
  // As a secure scheme it causes no mixed-content warnings in HTTPS pages; the next call allows
  // cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  return std::unique_ptr<shell::Application>(std::make_unique<GtkApplicationImpl>(std::move(st)));
}
