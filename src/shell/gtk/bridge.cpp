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
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::atomic<bool> sent{false};
  std::string command;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::string cmd)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))), command(std::move(cmd)) {}
  ~PendingReply() {
    if (!sent.exchange(true)) deliver(reply, js, envelope(base::err("Command " + command + " gave no reply")));
  }
  static std::string envelope(const base::Result<Json>& result) {
    Json out = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Takes over both references and answers on the main thread.
  static void deliver(WebKitScriptMessageReply* reply, JSCContext* js, std::string json) {
    struct Job {
      WebKitScriptMessageReply* reply;
      JSCContext* js;
      std::string json;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* job = static_cast<Job*>(p);
          // As text: the page parses it, so the fields keep their order.
          JSCValue* value = jsc_value_new_string(job->js, job->json.c_str());
          webkit_script_message_reply_return_value(job->reply, value);
          g_object_unref(value);
          return G_SOURCE_REMOVE;
        },
        new Job{reply, js, std::move(json)},
        [](gpointer p) {
          auto* job = static_cast<Job*>(p);
          webkit_script_message_reply_unref(job->reply);
          g_object_unref(job->js);
          delete job;
        });
  }
  // Callable from any thread; the references move into the main-thread job.
  void send(base::Result<Json> result) {
    if (sent.exchange(true)) return;
    deliver(std::exchange(reply, nullptr), std::exchange(js, nullptr), envelope(result));
  }
};

}  // namespace

void GtkShell::Impl::on_message(GtkWindowHandle& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The shim sends JSON text; a page that posts an object directly is answered too.
  Json message;
  if (char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0)) {
    message = Json::parse(text, nullptr, false);
    g_free(text);
  }
  std::string cmd = message.is_object() && message.contains("cmd") && message["cmd"].is_string()
                        ? message["cmd"].get<std::string>()
                        : std::string();
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), cmd);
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
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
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
      webkit_web_view_call_async_javascript_function(
          handle->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<base::Sender<Answer>*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
              (void)p->try_send(base::err(error ? error->message : "script failed"));
              if (error) g_error_free(error);
            } else {
              Json out;
              if (!jsc_value_is_undefined(value)) {
                char* text = jsc_value_to_json(value, 0);
                out = text ? Json::parse(text, nullptr, false) : Json();
                g_free(text);
              }
              g_object_unref(value);
              (void)p->try_send(std::move(out));
            }
            delete p;
          },
          new base::Sender<Answer>(answer));
    });
  });
  if (!posted) return std::unexpected(posted.error());
  return impl_->await_main(answered, timeout, "the script did not finish in time");
}

}  // namespace nelvo::shell::gtk
