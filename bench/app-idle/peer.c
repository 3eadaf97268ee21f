/* The floor the app's idle cost is compared with: the least a WebKitGTK window can do that
 * polls its native side once a second as the app's page does. One GTK window of the app's
 * size with a web view (software rendering, as the app's), a page that sends a message with
 * reply every 1000 ms and applies nothing, and a native handler that answers a fixed JSON
 * text of about the size of the app's state. Built and run by ./run, which passes the size of
 * the app's window as WIDTHxHEIGHT. */
#include <webkit2/webkit2.h>

static const char *page =
    "<!doctype html><html><head><meta charset='utf-8'><title>peer</title></head>"
    "<body style='font: 16px sans-serif; margin: 24px'><h1>Idle</h1><p>polling</p><script>"
    "setInterval(function () {"
    "  window.webkit.messageHandlers.peer.postMessage('{\"op\":\"GetState\",\"args\":[]}')"
    "    .then(function (r) { window.last = JSON.parse(r); });"
    "}, 1000);"
    "</script></body></html>";

static char state[2048];

static gboolean on_message(WebKitUserContentManager *m, JSCValue *message, WebKitScriptMessageReply *reply,
                           gpointer data) {
  JSCValue *v = jsc_value_new_string(jsc_value_get_context(message), state);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  memset(state, ' ', sizeof state - 3);
  state[0] = '"';
  state[sizeof state - 3] = '"';
  state[sizeof state - 2] = '\0';

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Peer");
  int width = 1344, height = 756;
  if (argc > 1) sscanf(argv[1], "%dx%d", &width, &height);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), NULL);

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::peer", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "peer", NULL);
  WebKitWebView *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, page, "about:blank");
  gtk_main();
  return 0;
}
