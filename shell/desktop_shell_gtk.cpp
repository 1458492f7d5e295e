// The desktop shell on Linux: GTK 3 and WebKitGTK 4.1, built as a module of its own that the
// executable loads only to show the window (desktop_window_loader.cpp).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/channel.h"
#include "desktop_shell.h"
#include "embedded_assets.h"
#include "shell_log.h"
#include "single_instance.h"
#include "system_browser.h"

namespace veltrano::shell {

// desktop_shell.js, written into the build by embed_assets.
extern const std::string_view kDesktopShellScript;

namespace {

using nlohmann::json;

// onDecidePolicy keeps a navigation in the view only when it stays under this scheme followed by
// "://app/", the same prefix as kPageAddress.
constexpr const char* kScheme = "veltrano";
constexpr const char* kPageAddress = "veltrano://app/";
// The handler the page script (desktop_shell.js) posts its messages to.
constexpr const char* kMessageHandler = "veltrano";
// Bound methods run only on these workers, so at most four calls run at once and the others wait
// in calls_.
constexpr std::size_t kCallWorkers = 4;

// Runs `fn` on the window's thread, later; never waits for it.
void onWindowThread(std::function<void()> fn) {
  // The heap-held function is freed by the destroy callback once the source has run, and
  // G_SOURCE_REMOVE makes it run a single time.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Compact JSON in which invalid UTF-8 is replaced instead of throwing, so any name or arguments
// can be written into script text.
std::string jsonText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Addresses can carry sign-in state: the log names only the scheme.
std::string schemeOf(std::string_view address) {
  std::string_view scheme = address.substr(0, std::min(address.find(':'), std::size_t{16}));
  return std::string(scheme);
}

// A new window or a link away from the app: the system's browser for https: and mail links,
// nothing for the rest.
void openOutsideTheApp(std::string_view address) {
  // A failure is logged with only the scheme and the error text, never the full address.
  if (auto opened = OpenInSystemBrowser(address); !opened) {
    log::error(fmt::format("Address not opened ({}): {}", schemeOf(address), opened.error().text()));
    return;
  }
  log::debug(fmt::format("Opened a {} address in the system browser", schemeOf(address)));
}

class DesktopShell final : public Host {
 public:
  DesktopShell(Bridge& bridge, Application& app, const WindowOptions& options, AssetLookup findAsset)
      : bridge_(bridge), app_(app), options_(options), findAsset_(findAsset), calls_(256) {}

  core::Result<DesktopRun> run() {
    // gtk_init_check reports a missing display as false instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr)) return core::fail("cannot open the display");
    std::string display = gdk_display_get_name(gdk_display_get_default());
    // The key joins the instance id, the user id and the display name, for example "app.1000.:0",
    // so there is one instance per user and display.
    std::string key = fmt::format("{}.{}.{}", options_.instanceId, ::getuid(), display);
    // When another launch hands over, the callback moves secondInstance onto the window thread. An
    // error from acquire is returned, and an empty lock means another instance holds it.
    auto lock = SingleInstance::acquire(key, {}, [this] { onWindowThread([this] { app_.secondInstance(); }); });
    if (!lock) return std::unexpected(lock.error());
    if (!*lock) {
      log::debug("Another instance runs: handed this launch to it");
      return DesktopRun::HandedOver;
    }

    // The methods are bound and the window is built before the workers start and before startup,
    // so startup can already use the host and the bridge.
    bindWindowMethods();
    createWindow();
    readScreens();
    for (std::size_t i = 0; i < kCallWorkers; ++i) workers_.emplace_back([this] { serveCalls(); });
    guint interrupt = g_unix_signal_add(SIGINT, &DesktopShell::onSignal, this);
    guint terminate = g_unix_signal_add(SIGTERM, &DesktopShell::onSignal, this);

    // startup runs before the window shows and the page loads, so domReady from onLoadChanged
    // comes after it.
    app_.startup(*this);
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, kPageAddress);
    // Blocks until requestClose or onSignal calls gtk_main_quit.
    gtk_main();

    // Events stop reaching the view first. shutdown runs while the workers still serve calls; they
    // are cancelled and joined only after it. The lock is released and the window destroyed last.
    bridge_.unsubscribe(eventListener_);
    g_source_remove(interrupt);
    g_source_remove(terminate);
    gtk_widget_hide(window_);
    app_.shutdown();
    stopCalls_.cancel();
    for (auto& t : workers_) t.join();
    lock->reset();
    gtk_widget_destroy(window_);
    return DesktopRun::Ran;
  }

  // Host: events and window operations from any thread, carried out on the window's thread.
  void emitEvent(const std::string& name, const json& args) override { bridge_.emit(name, args); }
  void setWindowSize(int width, int height) override {
    onWindowThread([this, width, height] { gtk_window_resize(GTK_WINDOW(window_), width, height); });
  }
  void setWindowPosition(int x, int y) override {
    onWindowThread([this, x, y] { gtk_window_move(GTK_WINDOW(window_), x, y); });
  }
  // Returns the copy readScreens last stored, and fails when no monitor was found.
  core::Result<std::vector<Screen>> screens() override {
    std::lock_guard lock(screensMu_);
    if (screens_.empty()) return core::fail("no screen information");
    return screens_;
  }
  void unminimiseWindow() override { onWindowThread([this] { gtk_window_deiconify(GTK_WINDOW(window_)); }); }
  void showWindow() override { onWindowThread([this] { gtk_window_present(GTK_WINDOW(window_)); }); }
  void setAlwaysOnTop(bool onTop) override {
    onWindowThread([this, onTop] { gtk_window_set_keep_above(GTK_WINDOW(window_), onTop); });
  }

 private:
  struct Call {
    int64_t id;
    std::string method;
    json args;
  };

  void bindWindowMethods() {
    // These run on worker threads, so they only queue the window work and answer null at once.
    bridge_.bind("WindowMinimise", {}, [this](const json&) -> MethodResult {
      onWindowThread([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
      return nullptr;
    });
    bridge_.bind("Quit", {}, [this](const json&) -> MethodResult {
      // Quit goes through requestClose, so beforeClose can still keep the window.
      onWindowThread([this] { requestClose(); });
      return nullptr;
    });
  }

  void createWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, options_.title.c_str());
    gtk_window_set_default_size(window, options_.width, options_.height);
    GdkGeometry size{};
    // Equal minimum and maximum hints fix the window at the size given in options.
    size.min_width = size.max_width = options_.width;
    size.min_height = size.max_height = options_.height;
    gtk_window_set_geometry_hints(window, nullptr, &size, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    GdkRGBA background{};
    // The same colour is used twice: parsed into a GdkRGBA for the web view's background, and
    // written as a CSS rule for the window.
    gdk_rgba_parse(&background, options_.background.c_str());
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = fmt::format("window {{ background-color: {}; }}", options_.background);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference to the provider, so the local one is dropped.
    g_object_unref(css);
    // onDelete returns TRUE, so closing the window goes through requestClose instead of GTK
    // destroying it.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&DesktopShell::onDelete), this);

    WebKitWebContext* context = webkit_web_context_get_default();
    // The page's process runs confined (bubblewrap: its own namespaces, no view of the user's
    // files, a filtered session bus): it sits next to a bridge that drives privileged operations.
    // Set before the first view makes the process.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    // Every veltrano: request is answered from findAsset_ by onAssetRequest. The scheme is
    // registered as secure and CORS-enabled for the page loaded from it.
    webkit_web_context_register_uri_scheme(context, kScheme, &DesktopShell::onAssetRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = shellScript();
    WebKitUserScript* injected =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, injected);
    webkit_user_script_unref(injected);
    // Strings the page posts to this handler arrive in onMessage.
    g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&DesktopShell::onMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    // The view keeps its own reference to the content manager.
    g_object_unref(content);
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&DesktopShell::onLoadChanged), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&DesktopShell::onDecidePolicy), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // Each bridge event, from any thread, becomes a script evaluated on the window thread:
    // emit("VPNDidFail", ["boom"]) evaluates window.__veltranoShellEvent("VPNDidFail", ["boom"]).
    eventListener_ = bridge_.subscribe([this](const std::string& name, const json& args) {
      std::string script = fmt::format("window.__veltranoShellEvent({}, {})", jsonText(name), jsonText(args));
      onWindowThread([this, script] { evaluate(script); });
    });
  }

  // Screens are read on the window's thread and kept for callers on other threads.
  void readScreens() {
    GdkDisplay* display = gdk_display_get_default();
    std::vector<Screen> screens;
    // Each monitor's geometry is kept as width, height and whether it is the primary monitor.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      screens.push_back({area.width, area.height, gdk_monitor_is_primary(monitor) != FALSE});
    }
    {
      std::lock_guard lock(screensMu_);
      screens_ = std::move(screens);
    }
    // The signals are connected only on the first call; calls from onScreensChanged only refresh
    // the list.
    if (!watchingScreens_) {
      watchingScreens_ = true;
      g_signal_connect_swapped(display, "monitor-added", G_CALLBACK(&DesktopShell::onScreensChanged), this);
      g_signal_connect_swapped(display, "monitor-removed", G_CALLBACK(&DesktopShell::onScreensChanged), this);
    }
  }
  static void onScreensChanged(DesktopShell* self) { self->readScreens(); }

  void evaluate(const std::string& script) {
    // Nothing waits for the result, because no callback is given.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Closing asks the application first; a true answer keeps the window.
  void requestClose() {
    // After the first accepted close, closing_ turns further requests into no-ops, and a true
    // beforeClose keeps the window open.
    if (closing_ || app_.beforeClose()) return;
    closing_ = true;
    gtk_main_quit();
  }

  void serveCalls() {
    // receiveUntil waits with no deadline until a call arrives or stopCalls_ is cancelled; an
    // empty result ends this worker.
    while (auto call = calls_.receiveUntil(stopCalls_, core::Clock::time_point::max())) {
      CallOutcome outcome = bridge_.call(call->method, call->args);
      bool ok = outcome.kind == CallOutcome::Kind::Result;
      json value = ok ? outcome.value : json(outcome.text);
      // fmt writes the bool as true or false: a call with id 7 that returned "hi" evaluates
      // window.__veltranoShellAnswer(7, true, "hi"), and a failure sends the outcome text as a
      // JSON string with false.
      std::string script = fmt::format("window.__veltranoShellAnswer({}, {}, {})", call->id, ok, jsonText(value));
      onWindowThread([this, script] { evaluate(script); });
    }
  }

  void onPageMessage(const std::string& text) {
    // Text that is not JSON parses to a discarded value, which fails the checks below and is
    // ignored.
    json message = json::parse(text, nullptr, false);
    // Drag and open messages are recognised before the call shape is checked.
    if (message.contains("drag")) return startDrag();
    if (message.contains("open") && message["open"].is_string()) return openOutsideTheApp(message["open"].get<std::string>());
    if (!message.is_object() || !message["id"].is_number_integer() || !message["method"].is_string() ||
        !message["args"].is_array()) {
      return;
    }
    // The page's id is echoed back in the answer so the page can match it to its call.
    Call call{message["id"].get<int64_t>(), message["method"].get<std::string>(), std::move(message["args"])};
    // trySend does not block the window thread; a dropped call gets no answer.
    if (!calls_.trySend(std::move(call))) log::error("Too many calls waiting: one was dropped");
  }

  // A press in the page's drag region moves the window with the pointer.
  void startDrag() {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = gdk_seat_get_pointer(seat);
    int x = 0, y = 0;
    // Root-window coordinates, which gtk_window_begin_move_drag expects.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  }

  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, DesktopShell* self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Messages that are not strings are ignored; the copied text belongs to this function and is
    // freed after use.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    self->onPageMessage(text);
    g_free(text);
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, DesktopShell* self) {
    // Only the first finished load calls domReady; later reloads do not.
    if (event != WEBKIT_LOAD_FINISHED || self->pageLoaded_) return;
    self->pageLoaded_ = true;
    self->app_.domReady();
  }

  // The view shows only the embedded page; a new window or a link elsewhere goes to the system's
  // browser when it may (openOutsideTheApp), and the view stays where it is.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 DesktopShell*) {
    // Other decision types, such as responses, keep WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(navigation));
    std::string uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(std::string(kScheme) + "://app/")) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    openOutsideTheApp(uri);
    return TRUE;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, DesktopShell* self) {
    self->requestClose();
    // TRUE stops GTK's default handler from destroying the window.
    return TRUE;
  }

  static gboolean onSignal(gpointer data) {
    auto* self = static_cast<DesktopShell*>(data);
    // Signals skip beforeClose and end the main loop directly; G_SOURCE_CONTINUE keeps the source
    // installed until run removes it.
    if (!self->closing_) {
      self->closing_ = true;
      gtk_main_quit();
    }
    return G_SOURCE_CONTINUE;
  }

  static void onAssetRequest(WebKitURISchemeRequest* request, gpointer self) {
    // The request path is looked up as it stands; an unknown path finishes with a not-found error.
    const Asset* asset = static_cast<DesktopShell*>(self)->findAsset_(webkit_uri_scheme_request_get_path(request));
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // With no free function the stream reads the asset's bytes in place, so the asset must outlive
    // the response.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->body.data(), gssize(asset->body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(asset->body.size()));
    // Only the media type before ';' is set: "text/html; charset=utf-8" becomes "text/html".
    std::string type(asset->mimeType.substr(0, asset->mimeType.find(';')));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  Bridge& bridge_;
  Application& app_;
  const WindowOptions options_;
  const AssetLookup findAsset_;
  GtkWidget* window_ = nullptr;   // window thread only
  WebKitWebView* view_ = nullptr;  // window thread only
  bool pageLoaded_ = false;        // window thread only
  bool closing_ = false;           // window thread only
  bool watchingScreens_ = false;   // window thread only
  // Subscription id from createWindow, unsubscribed after gtk_main returns.
  uint64_t eventListener_ = 0;

  std::mutex screensMu_;
  std::vector<Screen> screens_;  // guarded by screensMu_

  // Carries calls from the window thread (onPageMessage) to the workers (serveCalls).
  core::Channel<Call> calls_;
  // Cancelled in run after shutdown, which ends every worker's receive loop.
  const core::Context stopCalls_ = core::Context::withCancel(core::Context::background());
  std::vector<std::thread> workers_;
};

}  // namespace

std::string shellScript() { return std::string(kDesktopShellScript); }

}  // namespace veltrano::shell

// The module's one entry point, found by name (desktop_window_loader.cpp).
extern "C" void veltrano_desktop_window_run(veltrano::shell::Bridge& bridge, veltrano::shell::Application& app,
                                            const veltrano::shell::WindowOptions& options,
                                            veltrano::shell::AssetLookup findAsset,
                                            veltrano::core::Result<veltrano::shell::DesktopRun>& ran) {
  // The shell lives on this function's stack, and its result goes into the caller's out-parameter.
  veltrano::shell::DesktopShell shell(bridge, app, options, findAsset);
  ran = shell.run();
}
