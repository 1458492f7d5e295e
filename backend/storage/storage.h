#pragma once
// The client's encrypted key-value store: one process-wide RocksDB store whose values are sealed
// with AES-256-GCM (nonce | ciphertext | tag) under a 32-byte store key kept in the keyring.
// Keys are stored in the clear. Every data operation may run from any thread; all fail with
// "database is closed" unless the store is open.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/keyring.h"

namespace veltrano::storage {

// The cipher's error for a sealed value that fails authentication (wrong key or damage).
inline constexpr core::ErrorKind kAuthenticationFailed{"message authentication failed"};

// Opens the store in VELTRANO_DB_PATH when set and not empty, else in the data directory's
// core/data/database (created 0700 with parents), and starts garbage collection. A damaged store
// is repaired, or set aside in a "damaged-<time>" directory inside the store directory and started
// anew; nothing is deleted.
//
// The store key is made only when the keyring holds none: reads never make one, a keyring that
// cannot be read fails the operation, and a stored secret of no usable form is kept under
// "<account>.unusable-<time>" before a new key replaces it.
core::Status InitBoltStorage();
// Stops garbage collection and closes the store. Closing a store that is not open does nothing.
core::Status CloseBolt();

core::Status SaveBoltString(std::string_view key, std::string_view value);
core::Result<std::string> LoadBoltString(std::string_view key);
core::Status SaveBoltJSON(std::string_view key, const nlohmann::json& value);
// Fills `target` with the decoded JSON value stored under `key`.
core::Status LoadBoltJSON(std::string_view key, nlohmann::json& target);
core::Status RemoveBolt(std::string_view key);
// Deletes every listed key in one atomic batch: all of them or none.
core::Status ClearBolt(const std::vector<std::string>& keys);
// Every key with its opened value, in ascending byte order of keys.
core::Result<std::map<std::string, std::string>> GetAllBolt();
// Every key in ascending byte order, without reading values.
core::Result<std::vector<std::string>> GetAllBoltKeys();

// The keyring that holds the store key; the system keyring when none was set.
void setKeyring(std::shared_ptr<platform::Keyring> keyring);

}  // namespace veltrano::storage
