// The page bridge's web process side, loaded by WebKit into the web process.
// Pages' calls go to their view as user messages and come back as text, so the
// program's own process runs no script engine for them; the program's scripts
// run here and answer the same way.
#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <string>

#include "shell/gtk/bridge_messages.hpp"

namespace {

using nelvo::shell::gtk::kPageCall;
using nelvo::shell::gtk::kPageEval;
using nelvo::shell::gtk::kPagePost;
using nelvo::shell::gtk::kPageRun;

WebKitWebExtension* extension_ = nullptr;
std::string page_scheme;

// An answer the page's promise can parse, as the program's replies are.
std::string error_envelope(const char* message) {
  GString* text = g_string_new("{\"ok\":false,\"error\":\"");
  for (const char* c = message; *c; ++c) {
    if (*c == '"' || *c == '\\') g_string_append_c(text, '\\');
    if (static_cast<unsigned char>(*c) < 0x20) {
      g_string_append_printf(text, "\\u%04x", *c);
    } else {
      g_string_append_c(text, *c);
    }
  }
  g_string_append(text, "\"}");
  std::string out(text->str, text->len);
  g_string_free(text, TRUE);
  return out;
}

void settle(JSCValue* resolve, const std::string& answer) {
  JSCValue* text = jsc_value_new_string(jsc_value_get_context(resolve), answer.c_str());
  JSCValue* ignored = jsc_value_function_call(resolve, JSC_TYPE_VALUE, text, G_TYPE_NONE);
  if (ignored) g_object_unref(ignored);
  g_object_unref(text);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  JSCValue* resolve = JSC_VALUE(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
    settle(resolve, g_variant_get_string(params, nullptr));
  } else {
    settle(resolve, error_envelope(error ? error->message : "the program gave no answer"));
  }
  if (error) g_error_free(error);
  if (reply) g_object_unref(reply);
  g_object_unref(resolve);
}

// post(text, resolve): the call as JSON text; resolve gets the answer's JSON text.
void post(const char* text, JSCValue* resolve, gpointer page_id) {
  if (!JSC_IS_VALUE(resolve) || !jsc_value_is_function(resolve)) return;
  WebKitWebPage* page = webkit_web_extension_get_page(extension_, GPOINTER_TO_UINT(page_id));
  if (!page) {
    settle(resolve, error_envelope("the page is closing"));
    return;
  }
  if (!text || !g_utf8_validate(text, -1, nullptr)) {
    settle(resolve, error_envelope("the call is not text"));
    return;
  }
  WebKitUserMessage* message = webkit_user_message_new(kPageCall, g_variant_new_string(text));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_answer, g_object_ref(resolve));
}

// The main frame of a page of the program's own scheme gets the post function;
// the shim takes it out of the window's reach before the page's own scripts run.
void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || !g_str_has_prefix(uri, page_scheme.c_str())) return;
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* fn = jsc_value_new_function(js, kPagePost, G_CALLBACK(post), GUINT_TO_POINTER(webkit_web_page_get_id(page)),
                                        nullptr, G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
  jsc_context_set_value(js, kPagePost, fn);
  g_object_unref(fn);
  g_object_unref(js);
}

// One script the program runs in a page, as the body of an async function;
// answered once, with (true, its value as JSON) or (false, the error). One
// never answered (its promise never settles) is answered by WebKit as unhandled.
struct Run {
  WebKitUserMessage* message;
  bool answered = false;
  explicit Run(WebKitUserMessage* m) : message(WEBKIT_USER_MESSAGE(g_object_ref(m))) {}
  ~Run() { g_object_unref(message); }
  void answer(bool ok, const char* text) {
    if (answered) return;
    answered = true;
    webkit_user_message_send_reply(message, webkit_user_message_new(kPageRun, g_variant_new("(bs)", ok, text)));
  }
};

using RunRef = std::shared_ptr<Run>;

void ran(JSCValue* value, gpointer data) {
  char* json = JSC_IS_VALUE(value) ? jsc_value_to_json(value, 0) : nullptr;
  static_cast<RunRef*>(data)->get()->answer(true, json && g_utf8_validate(json, -1, nullptr) ? json : "null");
  g_free(json);
}

void failed(JSCValue* reason, gpointer data) {
  char* text = JSC_IS_VALUE(reason) ? jsc_value_to_string(reason) : nullptr;
  static_cast<RunRef*>(data)->get()->answer(false, text && g_utf8_validate(text, -1, nullptr) ? text : "script failed");
  g_free(text);
}

JSCValue* handler(JSCContext* js, const char* name, void (*fn)(JSCValue*, gpointer), const RunRef& run) {
  return jsc_value_new_function(js, name, G_CALLBACK(fn), new RunRef(run),
                                [](gpointer p) { delete static_cast<RunRef*>(p); }, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
}

// The main frame's context in the page's own world.
JSCContext* page_context(WebKitWebPage* page) {
  // Deprecated for pages whose frames live in other processes; ours all share one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
#pragma GCC diagnostic pop
}

const char* script_of(WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  return params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING) ? g_variant_get_string(params, nullptr)
                                                                      : nullptr;
}

void run(WebKitWebPage* page, WebKitUserMessage* message) {
  auto run = std::make_shared<Run>(message);
  const char* body = script_of(message);
  if (!body) {
    run->answer(false, "no script");
    return;
  }
  std::string code = "(async () => {";
  code += body;
  code += "\n})()";
  JSCContext* js = page_context(page);
  JSCValue* promise = jsc_context_evaluate(js, code.c_str(), static_cast<gssize>(code.size()));
  if (JSCException* exception = jsc_context_get_exception(js)) {
    run->answer(false, jsc_exception_get_message(exception));
    jsc_context_clear_exception(js);
  } else if (promise) {
    JSCValue* on_ok = handler(js, nullptr, ran, run);
    JSCValue* on_error = handler(js, nullptr, failed, run);
    JSCValue* ignored =
        jsc_value_object_invoke_method(promise, "then", JSC_TYPE_VALUE, on_ok, JSC_TYPE_VALUE, on_error, G_TYPE_NONE);
    if (ignored) g_object_unref(ignored);
    g_object_unref(on_ok);
    g_object_unref(on_error);
  }
  if (promise) g_object_unref(promise);
  g_object_unref(js);
}

void eval(WebKitWebPage* page, WebKitUserMessage* message) {
  const char* script = script_of(message);
  if (!script) return;
  JSCContext* js = page_context(page);
  JSCValue* ignored = jsc_context_evaluate(js, script, -1);
  if (ignored) g_object_unref(ignored);
  jsc_context_clear_exception(js);
  g_object_unref(js);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, kPageRun) == 0) {
    run(page, message);
  } else if (g_strcmp0(name, kPageEval) == 0) {
    eval(page, message);
  } else {
    return FALSE;
  }
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                GVariant* data) {
  // The program's page scheme, "scheme:".
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) page_scheme = g_variant_get_string(data, nullptr);
  page_scheme += ':';
  extension_ = extension;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
}
