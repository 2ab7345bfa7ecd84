#include "config/asset_scheme.h"

#include <gio/gio.h>

#include <exception>
#include <expected>
#include <utility>

#include "config/scheme_reply.h"
#include "platform/gobject_ptr.h"

namespace talvo::config {

namespace {

// What the handler keeps for the context's life.
struct SchemeState {
  std::shared_ptr<const AssetTable> table;
  std::string origin;
};

// One request in flight: filled in on the main thread, looked up on a worker, answered back on
// the main thread.
struct Job {
  GObjectPtr<WebKitURISchemeRequest> request;
  std::shared_ptr<const AssetTable> table;
  std::string origin;
  std::string uri;
  std::expected<Asset, std::string> result = std::unexpected(std::string());
};

// No security headers: the shell's own content is served exactly as built.
void finish(WebKitURISchemeRequest* request, const std::string& origin, guint status,
            const std::string& content_type, const std::string& body) {
  SchemeReply reply;
  reply.status = status;
  reply.headers.emplace_back("Access-Control-Allow-Origin", origin);
  reply.content_type = content_type;
  reply.body = GBytesPtr(g_bytes_new(body.data(), body.size()));
  finish_scheme_request(request, std::move(reply));
}

void look_up(GTask* task, gpointer, gpointer task_data, GCancellable*) noexcept {
  auto* job = static_cast<Job*>(task_data);
  try {
    job->result = job->table->lookup(asset_request_path(job->uri));
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  }
  g_task_return_boolean(task, TRUE);
}

// Runs on the main thread, once per request, whatever the lookup gave.
void answer(GObject*, GAsyncResult* result, gpointer) noexcept {
  auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
  // Taken out here so that the last reference to the request is dropped on this thread, whichever
  // thread ends up freeing the task.
  GObjectPtr<WebKitURISchemeRequest> request = std::move(job->request);
  try {
    if (job->result) {
      finish(request.get(), job->origin, 200, job->result->content_type, job->result->bytes);
    } else {
      finish(request.get(), job->origin, 500, "text/plain", job->result.error());
    }
  } catch (const std::exception& e) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what()));
    webkit_uri_scheme_request_finish_error(request.get(), error.get());
  }
}

void on_request(WebKitURISchemeRequest* request, gpointer user_data) noexcept {
  const auto* state = static_cast<const SchemeState*>(user_data);
  try {
    auto* job = new Job{GObjectPtr<WebKitURISchemeRequest>::ref(request), state->table,
                        state->origin, webkit_uri_scheme_request_get_uri(request)};
    auto task = GObjectPtr<GTask>::adopt(g_task_new(nullptr, nullptr, answer, nullptr));
    g_task_set_task_data(task.get(), job, [](gpointer data) { delete static_cast<Job*>(data); });
    g_task_run_in_thread(task.get(), look_up);
  } catch (const std::exception& e) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what()));
    webkit_uri_scheme_request_finish_error(request, error.get());
  }
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, std::shared_ptr<const AssetTable> table,
                           std::string window_origin) {
  auto* state = new SchemeState{std::move(table), std::move(window_origin)};
  webkit_web_context_register_uri_scheme(
      context, kAssetScheme, on_request, state,
      [](gpointer data) { delete static_cast<SchemeState*>(data); });
  // The game's page may fetch the shell's own files: a secure origin that answers CORS requests.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

}  // namespace talvo::config
