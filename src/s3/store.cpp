/*
 * Keeps the process's one S3 client and bucket name and runs the service's object operations on
 * them. `init` checks or creates the bucket and only then fills the two cells. Each operation
 * first asks whether the store is configured at all, then copies client and bucket out of the
 * cells and awaits the client's own task.
 */
#include "s3/store.hpp"

#include "config.hpp"
#include "log.hpp"
#include "s3/uri.hpp"

namespace corvane::s3 {

namespace {

constexpr std::string_view log_target = "corvane::s3";

// Looks at the configuration, not at the cells, so a store that is configured but not yet started
// gives an error instead of a silent success.
bool switched_off() {
  return !ENV->s3_uri;
}

struct Target {
  Client client;
  std::string bucket;
};

// The copies an operation works on, or why it cannot run.
Result<Target> target() {
  const Client* client = S3_CLIENT.find();
  if (client == nullptr) return fail(S3_CLIENT.not_configured());
  const std::string* bucket = S3_BUCKET.find();
  if (bucket == nullptr) return fail(S3_BUCKET.not_configured());
  return Target{*client, *bucket};
}

}  // namespace

Task<Status> ensure_bucket(Client client, std::string bucket) {
  Status found = co_await client.head_bucket(bucket);
  if (found) {
    log::debug(log_target, "Bucket '{}' already exists", bucket);
    co_return Status();
  }
  log::debug(log_target, "Bucket '{}' does not exist, creating...", bucket);
  // When creation fails too, its error is returned and that of the first check is dropped.
  if (Status created = co_await client.create_bucket(bucket); !created) co_return created;
  log::debug(log_target, "Bucket '{}' created successfully", bucket);
  co_return Status();
}

Task<Status> init(std::optional<std::string> uri) {
  if (!uri) co_return Status();
  log::info(log_target, "Initializing S3...");
  auto config = parse_s3_uri(*uri);
  if (!config) co_return std::move(config).failure();
  log::debug(log_target, "S3 endpoint: {}", config->endpoint);
  log::debug(log_target, "S3 username: {}", config->access_key);
  log::debug(log_target, "S3 bucket: {}", config->bucket);

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto client = new_s3_client(executor, config->endpoint, config->access_key, config->secret_key);
  if (!client) co_return std::move(client).failure();
  if (Status bucket = co_await ensure_bucket(*client, config->bucket); !bucket) co_return bucket;

  // Reached only once the bucket is known to exist, so a failed start leaves both cells empty and
  // later operations report that. `ensure_bucket` worked on a copy of the client, so the original
  // can be moved here.
  S3_CLIENT.get_or_init([&] { return std::move(*client); });
  S3_BUCKET.get_or_init([&] { return config->bucket; });
  log::info(log_target, "S3 initialized");
  co_return Status();
}

Task<Status> put_object(std::string key, std::string data) {
  if (switched_off()) co_return Status();
  auto store = target();
  if (!store) co_return std::move(store).failure();
  co_return co_await store->client.put_object(std::move(store->bucket), std::move(key), std::move(data));
}

// An empty optional means only that the store is switched off; an object the store does not have
// comes back as an error.
Task<Result<std::optional<ObjectBody>>> get_object(std::string key) {
  if (switched_off()) co_return std::optional<ObjectBody>();
  auto store = target();
  if (!store) co_return std::move(store).failure();
  auto body = co_await store->client.get_object(std::move(store->bucket), std::move(key));
  if (!body) co_return std::move(body).failure();
  co_return std::optional<ObjectBody>(std::move(*body));
}

Task<Status> delete_object(std::string key) {
  if (switched_off()) co_return Status();
  auto store = target();
  if (!store) co_return std::move(store).failure();
  co_return co_await store->client.delete_object(std::move(store->bucket), std::move(key));
}

}  // namespace corvane::s3
