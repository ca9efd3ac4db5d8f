#pragma once

#include <optional>
#include <string>

#include "result.hpp"
#include "runtime/asio.hpp"
#include "runtime/global.hpp"
#include "s3/client.hpp"

// The photo store as the service uses it: start-up, the two process-wide cells and the
// three object operations. The operations log nothing.
namespace corvane::s3 {

// Without a URI nothing happens and the store stays switched off. Else: reads the URI,
// checks the bucket, creates it when the check fails, and fills S3_CLIENT and S3_BUCKET.
// Fails on a URI that does not parse or has no host, a client that cannot be made, or a
// bucket that can be neither found nor created (the creation's error).
Task<Status> init(std::optional<std::string> uri);

// HeadBucket, then CreateBucket when that fails for whatever reason.
Task<Status> ensure_bucket(Client client, std::string bucket);

// Switched off (no `s3_uri` in ENV): succeeds without a request (get gives no body). Before
// start-up filled the cells: "S3 client not initialized" / "S3 bucket not initialized".
Task<Status> put_object(std::string key, std::string data);
Task<Result<std::optional<ObjectBody>>> get_object(std::string key);
Task<Status> delete_object(std::string key);

// Filled once by `init`. Never destroyed, as the client's sockets and timers belong to
// the runtime.
inline constinit runtime::Global<Client> S3_CLIENT{"S3 client"};
inline constinit runtime::Global<std::string> S3_BUCKET{"S3 bucket"};

}  // namespace corvane::s3
