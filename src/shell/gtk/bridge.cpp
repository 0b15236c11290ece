// The page bridge: calls from pages in, one reply each; events out.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace nelvo::shell::gtk {
namespace {
constexpr const char* kTarget = "nelvo_lib::shell";

// The reply of one page call: sent once, on the main thread; dropping it unsent
// answers the page with an error so no promise waits for ever.
struct PendingReply {
  WebKitUserMessage* message;
  std::atomic<bool> sent{false};
  std::string command;

  PendingReply(WebKitUserMessage* m, std::string cmd)
      : message(WEBKIT_USER_MESSAGE(g_object_ref(m))), command(std::move(cmd)) {}
  ~PendingReply() {
    if (!sent.exchange(true)) deliver(message, envelope(base::err("Command " + command + " gave no reply")));
  }
  static std::string envelope(const base::Result<Json>& result) {
    Json out = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Takes over the reference and answers on the main thread.
  static void deliver(WebKitUserMessage* message, std::string json) {
    struct Job {
      WebKitUserMessage* message;
      std::string json;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* job = static_cast<Job*>(p);
          // As text: the page parses it, so the fields keep their order.
          webkit_user_message_send_reply(job->message,
                                         webkit_user_message_new(kPageCall, g_variant_new_string(job->json.c_str())));
          return G_SOURCE_REMOVE;
        },
        new Job{message, std::move(json)},
        [](gpointer p) {
          auto* job = static_cast<Job*>(p);
          g_object_unref(job->message);
          delete job;
        });
  }
  // Callable from any thread; the reference moves into the main-thread job.
  void send(base::Result<Json> result) {
    if (sent.exchange(true)) return;
    deliver(std::exchange(message, nullptr), envelope(result));
  }
};

}  // namespace

void GtkShell::Impl::on_message(GtkWindowHandle& window, WebKitUserMessage* call) {
  // The shim sends JSON text.
  Json message;
  GVariant* params = webkit_user_message_get_parameters(call);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
    gsize size = 0;
    const char* text = g_variant_get_string(params, &size);
    message = Json::parse(text, text + size, nullptr, false);
  }
  std::string cmd = message.is_object() && message.contains("cmd") && message["cmd"].is_string()
                        ? message["cmd"].get<std::string>()
                        : std::string();
  auto pending = std::make_shared<PendingReply>(call, cmd);
  const char* uri = webkit_web_view_get_uri(window.view);
  bool keyed = message.is_object() && message.value("key", std::string()) == key;
  if (!is_own_page(uri) || !keyed) {
    LOG_WARN(kTarget, "shell: refused the call {} from a page outside the program ({})", cmd, uri ? uri : "");
    pending->send(base::err("Command " + cmd + " not allowed by ACL"));
    return;
  }
  Json args = message.contains("args") ? message["args"] : Json::object();
  if (cmd.find(':') != std::string::npos) {
    std::shared_ptr<const Context> ctx;
    {
      std::lock_guard lock(m);
      ctx = context;
    }
    if (!ctx) {
      pending->send(base::err("Command " + cmd + " not allowed by ACL"));
      return;
    }
    if (auto allowed = check_access(ctx->permissions, cmd, window.label(), true); !allowed) {
      pending->send(std::unexpected(allowed.error()));
      return;
    }
    pending->send(shell_operation(window, cmd, args));
    return;
  }
  InvokeRequest request{window.label(), cmd, args, std::nullopt};
  if (message.contains("bytes") && message["bytes"].is_string()) {
    auto decoded = base::crypto::base64_decode(message["bytes"].get<std::string>());
    if (!decoded) {
      pending->send(base::err("Command " + cmd + ": the body is not valid base64"));
      return;
    }
    request.args = nullptr;
    request.bytes = std::vector<uint8_t>(decoded->begin(), decoded->end());
  }
  InvokeHandler handler;
  {
    std::lock_guard lock(m);
    handler = invoke;
  }
  if (!handler) {
    pending->send(base::err("Command " + cmd + " not found"));
    return;
  }
  handler(std::move(request), [pending](base::Result<Json> result) { pending->send(std::move(result)); });
}


void GtkShell::Impl::evaluate(std::string_view label, const std::string& script) {
  if (!g_utf8_validate(script.data(), static_cast<gssize>(script.size()), nullptr)) {
    LOG_WARN(kTarget, "shell: dropped an event that is not UTF-8 text");
    return;
  }
  std::vector<std::shared_ptr<GtkWindowHandle>> targets;
  {
    std::lock_guard lock(m);
    for (const auto& [l, w] : windows) {
      if (label.empty() || l == label) targets.push_back(w);
    }
  }
  for (const auto& w : targets) {
    // Events are for our own pages only; a window navigated elsewhere gets none.
    if (!w->view || !is_own_page(webkit_web_view_get_uri(w->view))) continue;
    // Through the web process's module: a script run from here would start a
    // script engine in this process (some 3 MB) for its result.
    webkit_web_view_send_message_to_page(w->view, webkit_user_message_new(kPageEval, g_variant_new_string(script.c_str())),
                                         nullptr, nullptr, nullptr);
  }
}

void run_in_page(WebKitWebView* view, const std::string& body, std::function<void(base::Result<Json>)> done) {
  using Done = std::function<void(base::Result<Json>)>;
  if (!g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr)) {
    done(base::err("the script is not UTF-8 text"));
    return;
  }
  WebKitUserMessage* message = webkit_user_message_new(kPageRun, g_variant_new_string(body.c_str()));
  webkit_web_view_send_message_to_page(
      view, message, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
        GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
          gboolean ok = FALSE;
          const char* text = nullptr;
          g_variant_get(params, "(b&s)", &ok, &text);
          if (ok) {
            (*done)(Json::parse(text, nullptr, false));
          } else {
            (*done)(base::err(text));
          }
        } else {
          (*done)(base::err(error ? error->message : "script failed"));
        }
        if (error) g_error_free(error);
        if (reply) g_object_unref(reply);
      },
      new Done(std::move(done)));
}

base::Result<void> GtkShell::emit(std::string_view event, const Json& payload) { return emit_to("", event, payload); }

base::Result<void> GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  return emit_json_text_to(label, event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

base::Result<void> GtkShell::emit_json_text(std::string_view event, const std::string& payload) {
  return emit_json_text_to("", event, payload);
}

// Posting only: the text was serialised by its owner and is not parsed again.
base::Result<void> GtkShell::emit_json_text_to(std::string_view label, std::string_view event,
                                               const std::string& payload) {
  return impl_->post([impl = impl_.get(), label = std::string(label), script = dispatch_script(event, payload)] {
    impl->evaluate(label, script);
  });
}

base::Result<Json> GtkShell::run_script(const std::string& label, const std::string& body,
                                        std::chrono::milliseconds timeout) {
  using Answer = base::Result<Json>;
  auto [answer, answered] = base::channel<Answer>(1);
  auto posted = impl_->post([impl = impl_.get(), label, body, answer]() mutable {
    auto handle = impl->find(label);
    if (!handle) {
      (void)answer.try_send(base::err("no window " + label));
      return;
    }
    handle->when_loaded([handle, body, answer]() mutable {
      if (!handle->view) {
        (void)answer.try_send(base::err("window closed"));
        return;
      }
      run_in_page(handle->view, body, [answer](Answer result) mutable { (void)answer.try_send(std::move(result)); });
    });
  });
  if (!posted) return std::unexpected(posted.error());
  return impl_->await_main(answered, timeout, "the script did not finish in time");
}

}  // namespace nelvo::shell::gtk
