#include "s3/store.hpp"

#include <atomic>

#include "log.hpp"
#include "runtime/workers.hpp"
#include "s3/uri.hpp"

namespace corvane::s3 {

runtime::OnceCell<Client>& S3_CLIENT = *new runtime::OnceCell<Client>();
runtime::OnceCell<std::string>& S3_BUCKET = *new runtime::OnceCell<std::string>();

namespace {

constexpr std::string_view TARGET = "corvane::s3";

// Whether CVN_S3_URI is absent, as start-up found it.
std::atomic<bool> switched_off{false};

struct Target {
  Client client;
  std::string bucket;
};

// The copies an operation works on, or why it cannot run.
Result<Target> target() {
  const Client* client = S3_CLIENT.get();
  if (client == nullptr) return fail("S3 client not initialized");
  const std::string* bucket = S3_BUCKET.get();
  if (bucket == nullptr) return fail("S3 bucket not initialized");
  return Target{*client, *bucket};
}

}  // namespace

Task<Status> ensure_bucket(Client client, std::string bucket) {
  Status found = co_await client.head_bucket(bucket);
  if (found) {
    log::debug(TARGET, "Bucket '{}' already exists", bucket);
    co_return Status();
  }
  log::debug(TARGET, "Bucket '{}' does not exist, creating...", bucket);
  if (Status created = co_await client.create_bucket(bucket); !created) co_return created;
  log::debug(TARGET, "Bucket '{}' created successfully", bucket);
  co_return Status();
}

Task<Status> init(std::optional<std::string> uri) {
  switched_off.store(!uri.has_value(), std::memory_order_relaxed);
  if (!uri) co_return Status();
  log::info(TARGET, "Initializing S3...");
  auto config = parse_s3_uri(*uri);
  if (!config) co_return std::move(config).failure();
  log::debug(TARGET, "S3 endpoint: {}", config->endpoint);
  log::debug(TARGET, "S3 username: {}", config->access_key);
  log::debug(TARGET, "S3 bucket: {}", config->bucket);

  // The client's transfers run on the workers, never on the thread that accepts connections.
  auto client = new_s3_client(runtime::workers().context().get_executor(), config->endpoint,
                              config->access_key, config->secret_key);
  if (!client) co_return std::move(client).failure();
  if (Status bucket = co_await ensure_bucket(*client, config->bucket); !bucket) co_return bucket;

  S3_CLIENT.set(std::move(*client));
  S3_BUCKET.set(config->bucket);
  log::info(TARGET, "S3 initialized");
  co_return Status();
}

Task<Status> put_object(std::string key, std::string data) {
  if (switched_off.load(std::memory_order_relaxed)) co_return Status();
  auto store = target();
  if (!store) co_return std::move(store).failure();
  co_return co_await store->client.put_object(std::move(store->bucket), std::move(key), std::move(data));
}

Task<Result<std::optional<ObjectBody>>> get_object(std::string key) {
  if (switched_off.load(std::memory_order_relaxed)) co_return std::optional<ObjectBody>();
  auto store = target();
  if (!store) co_return std::move(store).failure();
  auto body = co_await store->client.get_object(std::move(store->bucket), std::move(key));
  if (!body) co_return std::move(body).failure();
  co_return std::optional<ObjectBody>(std::move(*body));
}

Task<Status> delete_object(std::string key) {
  if (switched_off.load(std::memory_order_relaxed)) co_return Status();
  auto store = target();
  if (!store) co_return std::move(store).failure();
  co_return co_await store->client.delete_object(std::move(store->bucket), std::move(key));
}

}  // namespace corvane::s3
