// Secrets on Linux: the Secret Service (GNOME Keyring, KWallet's bridge...) through libsecret,
// in the user's default collection. Only an unlocked default collection is used: a locked or
// missing one would make the service prompt, and the caller keeps its own sealing instead.
#include <libsecret/secret.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/secret_store.hpp"

namespace veltrun {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {"app.veltrun.Secret",
                                       SECRET_SCHEMA_NONE,
                                       {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

std::string error_text(const GError* error) { return error ? error->message : "unknown error"; }

// Without a session bus address (or its usual socket) GLib would start a bus of its own.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe): read only
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe): read only
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

std::string secret_store_backend() { return "libsecret"; }

Result<void> secret_store_ready() {
  if (!session_bus_known()) return fail("no session bus: the keyring cannot be reached");
  GError* raw = nullptr;
  std::unique_ptr<SecretService, ObjectUnref> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  ErrorPtr error(raw);
  if (!service) return fail("no keyring service: " + error_text(error.get()));
  std::unique_ptr<SecretCollection, ObjectUnref> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  error.reset(raw);
  if (error) return fail("no keyring service: " + error_text(error.get()));
  if (!collection) return fail("the keyring has no default collection");
  if (secret_collection_get_locked(collection.get())) return fail("the keyring is locked");
  return {};
}

Result<void> store_secret(std::string_view name, std::string_view secret) {
  if (!valid_secret_name(name)) return fail("not a secret name");
  if (secret.size() > kMaxSecretBytes || std::ranges::find(secret, '\0') != secret.end())
    return fail("a secret is text of at most " + std::to_string(kMaxSecretBytes) + " bytes");
  if (auto ready = secret_store_ready(); !ready) return ready;
  const std::string key(name);
  const std::string text(secret);
  const std::string label = "Veltrun " + key;
  GError* raw = nullptr;
  const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                     nullptr, &raw, "name", key.c_str(), nullptr);
  ErrorPtr error(raw);
  if (!stored) return fail("the keyring did not store the secret: " + error_text(error.get()));
  return {};
}

Result<std::optional<std::string>> load_secret(std::string_view name) {
  if (!valid_secret_name(name)) return fail("not a secret name");
  if (auto ready = secret_store_ready(); !ready) return fail(ready.error());
  const std::string key(name);
  GError* raw = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &raw, "name", key.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return fail("the keyring did not answer: " + error_text(error.get()));
  if (!found) return std::optional<std::string>();
  std::string out(found);
  secret_password_free(found);  // cleared before it is freed
  return std::optional<std::string>(std::move(out));
}

Result<void> forget_secret(std::string_view name) {
  if (!valid_secret_name(name)) return fail("not a secret name");
  if (auto ready = secret_store_ready(); !ready) return ready;
  const std::string key(name);
  GError* raw = nullptr;
  secret_password_clear_sync(schema(), nullptr, &raw, "name", key.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return fail("the keyring did not remove the secret: " + error_text(error.get()));
  return {};
}

}  // namespace veltrun
