#include "shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>

#include "shell/context_menu.h"
#include "shell/notifications.h"
#include "shell/page_api.h"
#include "shell/script_dialogs.h"
#include "shell/window_forward.h"

namespace tessarin::shell {

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string_view mime_type_of(std::string_view path) {
  struct Entry {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},  {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},    {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},   {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},   {".webp", "image/webp"},    {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".txt", "text/plain"},
  };
  for (const auto& entry : kTypes) {
    if (path.ends_with(entry.extension)) return entry.mime;
  }
  return "application/octet-stream";
}

bool is_page_uri(std::string_view uri) {
  return uri.starts_with(kOrigin) && uri.size() > kOrigin.size() && uri[kOrigin.size()] == '/';
}

const Asset* find_asset(std::span<const Asset> assets, std::string_view uri) {
  std::string prefix = std::string(kOrigin) + "/";
  if (!is_page_uri(uri)) return nullptr;
  std::string_view path = uri.substr(prefix.size());
  path = path.substr(0, path.find_first_of("?#"));
  for (const auto& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::optional<std::string> with_policy_element(std::string_view html, std::string_view policy) {
  constexpr std::string_view kHead = "<head>";
  const auto head = html.find(kHead);
  if (head == std::string_view::npos) return std::nullopt;
  std::string element = R"(<meta http-equiv="Content-Security-Policy" content=")";
  for (char c : policy) {
    switch (c) {
      case '&': element += "&amp;"; break;
      case '"': element += "&quot;"; break;
      case '<': element += "&lt;"; break;
      case '>': element += "&gt;"; break;
      default: element += c;
    }
  }
  element += "\">";
  std::string out;
  out.reserve(html.size() + element.size());
  out.append(html.substr(0, head + kHead.size())).append(element).append(html.substr(head + kHead.size()));
  return out;
}

std::filesystem::path running_executable() {
  constexpr std::string_view kDeleted = " (deleted)";
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return {};
  // Replaced already: the installed file keeps the name without the marker.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::string restart_process(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
  if (executable.empty()) return "cannot restart: the installed program is unknown";
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>("tessarin"));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(executable.c_str(), argv.data());
  return std::string("cannot restart: ") + std::strerror(errno);
}

void show_startup_error(const std::string& title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

namespace {

class Shell;
// The one shell of the process; touched on the main thread only.
Shell* g_shell = nullptr;

// Runs `script` in the page on the main loop; callable from any thread.
void post_script(std::string script);

class Shell final : public App {
 public:
  Shell(const ShellConfig& config, CommandHandler handler, StartHook start_hook)
      : config_(config),
        handler_(std::move(handler)),
        start_hook_(std::move(start_hook)),
        runtime_(TaskRunner::default_workers()) {}

  void emit(std::string_view event, const nlohmann::json& payload) override {
    post_script(emit_script(event, payload));
  }
  TaskRunner& runtime() override { return runtime_; }
  const std::filesystem::path& executable() const override { return config_.executable; }
  void restart() override {
    if (config_.before_exit) config_.before_exit();
    std::fputs((restart_process(config_.executable, config_.arguments) + "\n").c_str(), stderr);
  }
  void before_exit() {
    if (config_.before_exit) config_.before_exit();
  }

  std::string start();
  WebKitWebView* view() const { return view_; }
  // Raises the window and gives it the focus; on the main thread.
  void bring_forward() {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  }

 private:
  static void on_uri_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_notification_permissions(WebKitWebContext* context, gpointer);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

  void load_page();
  void serve(WebKitURISchemeRequest* request);
  void receive(std::string_view text);
  void run_plugin(Invocation call);
  NotificationSource notification_source();
  void remember_notification(std::uint32_t id);
  bool forget_notification(std::uint32_t id);

  const ShellConfig& config_;
  CommandHandler handler_;
  StartHook start_hook_;
  TaskRunner runtime_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::once_flag icon_written_;
  std::string notification_icon_;
  std::mutex notifications_mutex_;
  // The latest notifications shown by this process and not clicked yet,
  // oldest first; older ones have long left the screen.
  std::deque<std::uint32_t> notifications_;
  static constexpr std::size_t kNotificationsKept = 100;
};

void post_script(std::string script) {
  auto* boxed = new std::string(std::move(script));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::string> script(static_cast<std::string*>(data));
        if (g_shell && g_shell->view()) {
          webkit_web_view_evaluate_javascript(g_shell->view(), script->data(), static_cast<gssize>(script->size()),
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      boxed, nullptr);
}

// Creates `folder` (and its parents) with the last component readable by the
// user only.
void make_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  ::mkdir(folder.c_str(), 0700);
}

// The window icon from PNG images; images that do not decode are left out.
void set_window_icons(GtkWindow* window, const std::vector<std::string_view>& pngs) {
  GList* icons = nullptr;
  for (auto png : pngs) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) icons = g_list_append(icons, icon);
    g_object_unref(stream);
  }
  if (icons) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

void Shell::on_uri_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<Shell*>(self)->serve(request);
}

void Shell::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset = find_asset(config_.assets, uri ? uri : "");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the page", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The assets are static data of the executable: the stream borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                             static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(mime_type_of(asset->path)).c_str());
  if (!config_.content_security_policy.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", config_.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The document goes to the web process with the load itself instead of
// being asked for through the scheme handler once that process is up: a
// round trip less before the first frame. It keeps its address, so its
// origin, its relative links and a reload (which the handler serves, with the
// policy as a header) are as before; its policy travels inside it.
void Shell::load_page() {
  const std::string uri = std::string(kOrigin) + "/" + config_.window.page;
  const Asset* page = find_asset(config_.assets, uri);
  std::optional<std::string> html;
  if (page && mime_type_of(page->path) == "text/html") {
    html = config_.content_security_policy.empty() ? std::string(page->bytes)
                                                   : with_policy_element(page->bytes, config_.content_security_policy);
  }
  if (!html) {
    webkit_web_view_load_uri(view_, uri.c_str());
    return;
  }
  GBytes* bytes = g_bytes_new(html->data(), html->size());
  webkit_web_view_load_bytes(view_, bytes, "text/html", "UTF-8", uri.c_str());
  g_bytes_unref(bytes);
}

void Shell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  static_cast<Shell*>(self)->receive(text ? text : "");
  g_free(text);
}

void Shell::receive(std::string_view text) {
  // Only our page may call the program. Navigation never leaves it and it
  // loads no frames, so the shown page is the one that sent the message.
  const char* shown = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!shown || !is_page_uri(shown)) return;
  auto parsed = parse_page_call(text);
  if (!parsed) {
    // Without an id there is no call to answer; with one, the page's promise
    // must not wait forever.
    const BadPageCall& bad = parsed.error();
    if (!bad.id.empty()) post_script(settle_script(bad.id, std::unexpected(bad.answer_text())));
    return;
  }
  Invocation call{std::move(parsed->name), std::move(parsed->args),
                  Reply([id = std::move(parsed->id)](Reply::Answer answer) { post_script(settle_script(id, answer)); })};
  if (call.name.starts_with("plugin:")) {
    run_plugin(std::move(call));
    return;
  }
  if (!handler_ || !handler_(*this, call)) call.reply.reject(command_not_found(call.name));
}

// The shell's own services. Notifications are permitted for the page by the
// build-time configuration, so permission is always granted.
void Shell::run_plugin(Invocation call) {
  if (call.name == "plugin:notification|is_permission_granted") {
    call.reply.resolve(true);
  } else if (call.name == "plugin:notification|request_permission") {
    call.reply.resolve("granted");
  } else if (call.name == "plugin:notification|notify") {
    runtime_.spawn([this, call = std::move(call)]() mutable {
      const auto* args = std::get_if<nlohmann::json>(&call.args);
      auto text = [&](const char* key) {
        if (!args || !args->is_object()) return std::string();
        auto found = args->find(key);
        return found != args->end() && found->is_string() ? found->get<std::string>() : std::string();
      };
      auto shown = show_notification(notification_source(), text("title"), text("body"));
      if (!shown) {
        call.reply.reject(shown.error());
        return;
      }
      remember_notification(*shown);
      call.reply.resolve(nullptr);
    });
  } else {
    call.reply.reject(command_not_found(call.name));
  }
}

// The program's icon for notifications: written once per run into the cache
// folder, since the icon theme need not know it. Without one, only the
// launcher entry's name tells the desktop whose it is.
NotificationSource Shell::notification_source() {
  std::call_once(icon_written_, [this] {
    std::string_view largest;
    for (auto png : config_.icons) if (png.size() > largest.size()) largest = png;
    if (largest.empty()) return;
    const auto path = config_.web_cache_folder / "notification-icon.png";
    const auto part = config_.web_cache_folder / "notification-icon.png.part";
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out.write(largest.data(), static_cast<std::streamsize>(largest.size()));
      if (!out.flush()) return;
    }
    std::error_code error;
    std::filesystem::rename(part, path, error);
    if (!error) notification_icon_ = path.string();
  });
  return {config_.product_name, notification_icon_, config_.application_id};
}

void Shell::remember_notification(std::uint32_t id) {
  std::lock_guard lock(notifications_mutex_);
  notifications_.push_back(id);
  if (notifications_.size() > kNotificationsKept) notifications_.pop_front();
}

bool Shell::forget_notification(std::uint32_t id) {
  std::lock_guard lock(notifications_mutex_);
  return std::erase(notifications_, id) > 0;
}

void Shell::on_notification_permissions(WebKitWebContext* context, gpointer) {
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri((std::string(kOrigin) + "/").c_str());
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

gboolean Shell::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  return FALSE;  // WebKit's default: deny
}

// The window shows our page and nothing else: every navigation to another
// address (a link, a script, a dropped file or link) and every new window is
// refused.
gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || !is_page_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->config_.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(shell->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* Shell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<Shell*>(self)->view_;
}

std::string Shell::start() {
  if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";
  g_set_prgname(config_.application_id.c_str());
  g_set_application_name(config_.product_name.c_str());

  make_private_folder(config_.web_data_folder);
  make_private_folder(config_.web_cache_folder);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", config_.web_data_folder.c_str(), "base-cache-directory",
      config_.web_cache_folder.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One page of our own that never navigates: the browser caches would only
  // hold memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_uri_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(context, "initialize-notification-permissions", G_CALLBACK(on_notification_permissions), this);
  if (config_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string source(page_api_source());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::tessarin", G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler(content, "tessarin")) {
    return "cannot register the page's message handler";
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The page is a plain document with no 3D, video or heavy animation, and
  // the web process paints it well without GL; composited with GL it holds
  // about 100 MiB more (the GL driver's buffers, tiles and compiled shaders),
  // and its first frame waited 0.4 to 1.4 s for the driver to compile them.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation",
                                       config_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  show_script_dialogs_as_own(view_, config_.product_name);
  offer_only_useful_context_items(view_);
  // Loading starts the web and network processes; they take longest to come
  // up, so they start before the window is built.
  load_page();

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config_.window.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window_), config_.window.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config_.window.width, config_.window.height);
  GdkGeometry limits{};
  limits.min_width = config_.window.min_width;
  limits.min_height = config_.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  set_window_icons(GTK_WINDOW(window_), config_.icons);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     if (g_shell) {
                       g_shell->view_ = nullptr;
                       g_shell->window_ = nullptr;
                     }
                     gtk_main_quit();
                   }),
                   nullptr);
  // The page (or an automation session) closing the view closes the window.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer window) {
                     gtk_widget_destroy(GTK_WIDGET(window));
                   }),
                   window_);

  gtk_widget_show_all(window_);
  // A request to end closes the window as its close button does; the
  // program's own work then ends in order.
  for (int quit_signal : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        quit_signal,
        [](gpointer) -> gboolean {
          if (g_shell && g_shell->window_) gtk_widget_destroy(g_shell->window_);
          else gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }

  // A click on one of our notifications, or a second copy started on the
  // same data folder, brings the window forward.
  watch_notification_clicks([this](std::uint32_t id) {
    if (forget_notification(id)) bring_forward();
  });
  if (!config_.forward_socket.empty()) serve_window_forward(config_.forward_socket, [this] { bring_forward(); });

  if (start_hook_) {
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* shell = static_cast<Shell*>(self);
          shell->start_hook_(*shell);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  return {};
}

}  // namespace

std::string run_shell(const ShellConfig& config, CommandHandler handler, StartHook start_hook) {
  // Lives until the process ends: workers may still run a task (an update
  // check, a notification) when the window closes, and nothing waits for them.
  auto* shell = new Shell(config, std::move(handler), std::move(start_hook));
  g_shell = shell;
  if (auto failure = shell->start(); !failure.empty()) return failure;
  gtk_main();
  shell->before_exit();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tessarin::shell
