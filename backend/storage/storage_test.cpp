/*
 * Tests the store's public operations on a fixture that opens it under root_ with a keyring whose
 * writes the tests count and whose reads they can make fail. Where needed a test reaches past the
 * API. withEngine works on the engine directly, to read raw sealed bytes or to plant values and
 * files, and openWithKey opens a sealed value with a given key outside the store. So the nonce |
 * ciphertext | tag layout, the forms a stored secret may take, the repair of a damaged store and
 * garbage collection are checked on what is actually kept, not only by round trips.
 */
#include "storage.h"

#include <openssl/evp.h>
#include <rocksdb/db.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "storage/tests/storage_fixture.h"
#include "storage_internal.h"

namespace veltrano::storage {
namespace {

TEST_F(StorageTest, StringsRoundTripAndAreSealedAsNonceCiphertextTag) {
  open();
  // The NUL case passes its length, 10, so the string keeps the bytes after the NUL. The 5000-byte
  // case is large enough to be kept in a blob file.
  const std::string cases[] = {"", "plain text", "ключ ✅", std::string("nul\0inside", 10), std::string(5000, 'x')};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(SaveBoltString("k" + std::to_string(i), cases[i]));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto loaded = LoadBoltString("k" + std::to_string(i));
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, cases[i]) << "case " << i;
  }
  std::vector<std::string> sealed;
  withEngine([&](rocksdb::DB& db) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      std::string v;
      // Reads the stored bytes through the engine, without opening them.
      ASSERT_TRUE(db.Get(rocksdb::ReadOptions(), "k" + std::to_string(i), &v).ok());
      sealed.push_back(v);
    }
  });
  auto key = storedSecret();
  ASSERT_EQ(key.size(), 44u);  // standard Base64 of 32 bytes
  // EVP_DecodeBlock decodes whole 4-character groups and keeps the padding's byte. So 44
  // characters give 33 bytes: the 32 key bytes, then one from the '=' padding.
  unsigned char raw[33];
  ASSERT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 44), 33);
  std::string keyBytes(reinterpret_cast<char*>(raw), 32);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // 12 nonce bytes, then the plaintext, then 16 tag bytes, so 5000 bytes are kept as 5028.
    EXPECT_EQ(sealed[i].size(), 12 + cases[i].size() + 16) << "case " << i;
    // Opening with the decoded keyring secret checks the layout and the key form, not only that
    // the store reads its own values back.
    EXPECT_EQ(openWithKey(keyBytes, sealed[i]), cases[i]) << "case " << i;
    if (!cases[i].empty()) {
      // Skipped for the empty case, because find would report an empty string at position 0.
      EXPECT_EQ(sealed[i].find(cases[i]), std::string::npos) << "stored in the clear: case " << i;
    }
  }
  EXPECT_EQ(sealed[0].size(), 28u);
}

TEST_F(StorageTest, EveryWriteUsesAFreshNonce) {
  open();
  ASSERT_TRUE(SaveBoltString("a", "same"));
  ASSERT_TRUE(SaveBoltString("b", "same"));
  std::string a = rawValue("a");
  std::string b = rawValue("b");
  ASSERT_EQ(a.size(), b.size());
  // The same plaintext twice must already differ in the first 12 bytes, the nonce.
  EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
  EXPECT_NE(a, b);
}

TEST_F(StorageTest, JsonRoundTripAndSharedKeySpace) {
  open();
  nlohmann::json value = {{"tunnelIdentifier", "wg-1"}, {"port", 51820.0}, {"on", true}, {"list", {1, "two", nullptr}},
                          {"nested", {{"k", "v"}}}};
  ASSERT_TRUE(SaveBoltJSON("vpn:wg-1", value));
  nlohmann::json loaded;
  ASSERT_TRUE(LoadBoltJSON("vpn:wg-1", loaded));
  EXPECT_EQ(loaded, value);
  // SaveBoltJSON keeps the dump text under the key, so the string and JSON operations share one
  // key space and read each other's values.
  EXPECT_EQ(LoadBoltString("vpn:wg-1").value(), value.dump());

  EXPECT_EQ(SaveBoltJSON("bad", nlohmann::json{{"name", "\xff"}}).error().text(),
            "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF");
  // A failed dump stores nothing: the key is still missing afterwards.
  EXPECT_EQ(LoadBoltString("bad").error().text(), "key not found: bad");

  ASSERT_TRUE(SaveBoltString("text", "not json"));
  nlohmann::json target;
  // Text that is not JSON opens fine but fails to parse, and the parser's message reaches the
  // caller as it is.
  auto failed = LoadBoltJSON("text", target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - "
            "invalid literal; last read: 'no'");
}

TEST_F(StorageTest, MissingKeyIsReportedWithItsName) {
  open();
  auto loaded = LoadBoltString("session");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "key not found: session");
  nlohmann::json target;
  EXPECT_EQ(LoadBoltJSON("vpn:x", target).error().text(), "key not found: vpn:x");
}

TEST_F(StorageTest, DamagedValuesFailToOpen) {
  open();
  ASSERT_TRUE(SaveBoltString("good", "hello"));
  ASSERT_TRUE(SaveBoltString("empty", ""));
  std::string good = rawValue("good");
  std::string empty = rawValue("empty");
  auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct Case {
    std::string stored;
    std::string error;
  };
  // 11 bytes lack a full nonce; 12 and 27 bytes lack a full tag. The flips change one bit of the
  // nonce, of the tag (byte 27 of the 28-byte empty value), of the first ciphertext byte, and of
  // the last tag byte of the 33-byte sealed "hello".
  const Case cases[] = {
      {std::string(11, 'n'), "ciphertext too short"},
      {std::string(12, 'n'), "message authentication failed"},
      {std::string(27, 'n'), "message authentication failed"},
      {flip(empty, 0), "message authentication failed"},      // nonce
      {flip(empty, 27), "message authentication failed"},     // tag
      {flip(good, 12), "message authentication failed"},      // ciphertext
      {flip(good, good.size() - 1), "message authentication failed"},
  };
  withEngine([&](rocksdb::DB& db) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // Planted raw through the engine, so the store reads them as ordinary stored values.
      ASSERT_TRUE(db.Put(rocksdb::WriteOptions(), "bad" + std::to_string(i), cases[i].stored).ok());
    }
  });
  open();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto loaded = LoadBoltString("bad" + std::to_string(i));
    ASSERT_FALSE(loaded) << "case " << i;
    EXPECT_EQ(loaded.error().text(), cases[i].error) << "case " << i;
  }
  EXPECT_EQ(LoadBoltString("good").value(), "hello");

  auto all = GetAllBolt();
  ASSERT_FALSE(all);
  // GetAllBolt walks the keys in order, reaching bad0 before bad1…bad6, empty and good, and stops
  // at the first failure.
  EXPECT_EQ(all.error().text(), "ciphertext too short");  // the first key, "bad0", holds 11 bytes
}

TEST_F(StorageTest, ListingIsInAscendingByteOrder) {
  open();
  // An empty store lists nothing, and opening nothing needs no key.
  EXPECT_EQ(GetAllBoltKeys().value(), std::vector<std::string>{});
  EXPECT_EQ(GetAllBolt().value(), (std::map<std::string, std::string>{}));
  // The expected order is by byte: "B" (0x42) before the lowercase keys, and the key starting with
  // byte 0xC3 last. "B" is removed and "b" rewritten afterwards, so each key appears once with its
  // latest value.
  for (const char* key : {"ba", "a", "b", "\xc3\xa9", "B"}) ASSERT_TRUE(SaveBoltString(key, std::string("v-") + key));
  ASSERT_TRUE(SaveBoltString("b", "second"));
  ASSERT_TRUE(RemoveBolt("B"));
  EXPECT_EQ(GetAllBoltKeys().value(), (std::vector<std::string>{"a", "b", "ba", "\xc3\xa9"}));
  EXPECT_EQ(GetAllBolt().value(),
            (std::map<std::string, std::string>{{"a", "v-a"}, {"b", "second"}, {"ba", "v-ba"}, {"\xc3\xa9", "v-\xc3\xa9"}}));
}

TEST_F(StorageTest, RemoveAndClearDeleteOnlyWhatTheyAreGiven) {
  open();
  for (const char* key : {"a", "b", "c", "d"}) ASSERT_TRUE(SaveBoltString(key, key));
  struct Case {
    std::vector<std::string> clear;
    std::vector<std::string> left;
  };
  // The cases run in turn on the same store, so each starts from the previous result: after the
  // third only a and c are left, and clearing a twice leaves c.
  const Case cases[] = {
      {{}, {"a", "b", "c", "d"}},
      {{"missing", "also-missing"}, {"a", "b", "c", "d"}},
      {{"b", "missing", "d"}, {"a", "c"}},
      {{"a", "a"}, {"c"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ClearBolt(c.clear));
    EXPECT_EQ(GetAllBoltKeys().value(), c.left);
  }
  // Removing a key that was never written succeeds.
  EXPECT_TRUE(RemoveBolt("never-written"));
  EXPECT_TRUE(RemoveBolt("c"));
  EXPECT_EQ(LoadBoltString("c").error().text(), "key not found: c");
}

TEST_F(StorageTest, ClearIsAtomicForConcurrentReaders) {
  open();
  std::vector<std::string> keys;
  // Each round refills 50 keys and clears them in one call while a reader lists them in a loop. A
  // listing that fails, or that holds between 1 and 49 keys, counts as partial.
  for (int i = 0; i < 50; ++i) keys.push_back(fmt::format("cache:{:02}", i));
  for (int round = 0; round < 20; ++round) {
    for (const auto& k : keys) ASSERT_TRUE(SaveBoltString(k, "v"));
    std::atomic<bool> done{false};
    std::atomic<int> partial{0};
    std::thread reader([&] {
      do {
        auto listed = GetAllBoltKeys();
        if (!listed || (!listed->empty() && listed->size() != keys.size())) ++partial;
      } while (!done);
    });
    ASSERT_TRUE(ClearBolt(keys));
    done = true;
    reader.join();
    EXPECT_EQ(partial, 0) << "round " << round;
    EXPECT_TRUE(GetAllBoltKeys().value().empty());
  }
}

TEST_F(StorageTest, DataOperationsFailUnlessTheStoreIsOpen) {
  // ClearBolt with no keys is included, because even a call that writes nothing must report a
  // closed store.
  const std::function<core::Status()> operations[] = {
      [] { return SaveBoltString("k", "v"); },
      [] { return statusOf(LoadBoltString("k")); },
      [] { return SaveBoltJSON("k", nlohmann::json::object()); },
      [] {
        nlohmann::json target;
        return LoadBoltJSON("k", target);
      },
      [] { return RemoveBolt("k"); },
      [] { return ClearBolt({"k"}); },
      [] { return ClearBolt({}); },
      [] { return statusOf(GetAllBolt()); },
      [] { return statusOf(GetAllBoltKeys()); },
  };
  auto expectClosed = [&](const char* when) {
    for (std::size_t i = 0; i < std::size(operations); ++i) {
      auto result = operations[i]();
      ASSERT_FALSE(result) << when << ", operation " << i;
      EXPECT_EQ(result.error().text(), "database is closed") << when << ", operation " << i;
    }
  };
  expectClosed("before opening");
  EXPECT_TRUE(CloseBolt());  // closing a store that was never opened does nothing

  open();
  ASSERT_TRUE(SaveBoltString("k", "v"));
  ASSERT_TRUE(CloseBolt());
  expectClosed("after closing");
  EXPECT_TRUE(CloseBolt());
  expectClosed("after closing twice");

  // Data written before a close is found after reopening.
  open();
  EXPECT_EQ(LoadBoltString("k").value(), "v");
  open();  // opening an open store reopens it
  EXPECT_EQ(LoadBoltString("k").value(), "v");
}

TEST_F(StorageTest, FailedOpenLeavesTheStoreClosedAndItsDataAlone) {
  open();
  ASSERT_TRUE(SaveBoltString("kept", "yes"));
  ASSERT_TRUE(CloseBolt());
  // Another handle holds the store's lock: that is not damage, so nothing may be removed.
  rocksdb::DB* raw = nullptr;
  // A second handle on the same directory holds the engine's lock, so the store's open fails with
  // the engine's IO error instead of treating the store as damaged.
  ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), dbDir_.string(), &raw).ok());
  std::unique_ptr<rocksdb::DB> holder(raw);
  auto opened = InitBoltStorage();
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().text().starts_with("IO error: ")) << opened.error().text();
  // The failed open leaves the store closed.
  EXPECT_EQ(SaveBoltString("k", "v").error().text(), "database is closed");
  ASSERT_TRUE(holder->Close().ok());
  holder.reset();
  // Once the other handle is gone, the store opens with its data as it was.
  open();
  EXPECT_EQ(LoadBoltString("kept").value(), "yes");
}

// A damaged store is repaired when the repair gives back every value; otherwise a new, empty store
// is started. Either way the engine's files as they were are kept in a "damaged-<time>" directory,
// files of other programs in the store directory are left alone, and the store key is kept.
TEST_F(StorageTest, DamagedStoreIsRepairedOrSetAsideNeverDeleted) {
  struct Case {
    const char* name;
    std::string value;  // 1 KiB and more lives in a blob file, which the engine's repair cannot keep
    bool repaired;
  };
  const Case cases[] = {
      {"small values", "value", true},
      {"a value in a blob file", std::string(5000, 'b'), false},
  };
  open();
  ASSERT_TRUE(SaveBoltString("first", "value"));
  // The key made by the first write must survive both cases unchanged.
  std::string key = storedSecret();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(CloseBolt());
    // Each case starts from a directory holding only other programs' files, one of them named like
    // an engine table file inside a subdirectory.
    fs::remove_all(dbDir_);
    fs::create_directories(dbDir_ / "photos");
    std::ofstream(dbDir_ / "notes.txt") << "mine";
    std::ofstream(dbDir_ / "photos" / "000001.sst") << "mine too";
    open();
    ASSERT_TRUE(SaveBoltString("kept", c.value));
    // Move everything into table and blob files, then damage the store.
    rocksdb::Options blobs;
    blobs.enable_blob_files = true;
    blobs.min_blob_size = 1024;
    withEngine([](rocksdb::DB& db) { ASSERT_TRUE(db.Flush(rocksdb::FlushOptions()).ok()); }, blobs);
    // Overwriting CURRENT damages the store, so the next open must repair it or set it aside.
    std::ofstream(dbDir_ / "CURRENT", std::ios::trunc) << "garbage";
    // Sizes of every regular file before the open, to compare with what is set aside.
    std::map<std::string, std::uintmax_t> before;
    for (const auto& e : fs::directory_iterator(dbDir_)) {
      if (e.is_regular_file()) before[e.path().filename().string()] = e.file_size();
    }

    open();
    if (c.repaired) {
      EXPECT_EQ(LoadBoltString("kept").value(), c.value);
    } else {
      EXPECT_TRUE(GetAllBoltKeys().value().empty());
    }
    ASSERT_TRUE(SaveBoltString("new", "value"));
    EXPECT_EQ(LoadBoltString("new").value(), "value");

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dbDir_)) {
      if (e.path().filename().string().starts_with("damaged-")) aside.push_back(e.path());
    }
    std::sort(aside.begin(), aside.end());
    // The repaired case leaves one set-aside directory and the blob case two.
    ASSERT_EQ(aside.size(), c.repaired ? 1u : 2u);
    // The first holds every file of the damaged store as it was, the blob file included.
    std::map<std::string, std::uintmax_t> kept;
    for (const auto& e : fs::directory_iterator(aside[0])) kept[e.path().filename().string()] = e.file_size();
    // notes.txt stays where it is, so it is not expected among the set-aside files.
    before.erase("notes.txt");
    EXPECT_EQ(kept, before);
    // A blob file is among the kept files only in the case that wrote a 5000-byte value.
    EXPECT_EQ(std::ranges::count_if(kept, [](const auto& f) { return f.first.ends_with(".blob"); }), c.repaired ? 0 : 1);
    std::ifstream current(aside[0] / "CURRENT");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(current), {}), "garbage");

    std::ifstream notes(dbDir_ / "notes.txt"), photo(dbDir_ / "photos" / "000001.sst");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "mine");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(photo), {}), "mine too");
  }
  EXPECT_EQ(storedSecret(), key);
  // sets counts writes to the keyring: one key in all, made by the very first write.
  EXPECT_EQ(keyring_->sets, 1);
}

TEST_F(StorageTest, StoredSecretForms) {
  const std::string raw32 = "0123456789abcdefghijklmnopqrstuv";
  // Base64 of the 32 bytes 0x00..0x1f.
  const std::string base64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  std::string bytes0to31;
  for (int i = 0; i < 32; ++i) bytes0to31.push_back(static_cast<char>(i));
  struct Case {
    std::string secret;
    std::optional<std::string> key;  // nullopt: a new key takes the secret's place
    bool keptAside;                  // the replaced secret is kept under a name of its own
  };
  // A secret of exactly 32 characters is the key as it stands. Otherwise the surrounding
  // whitespace is dropped, and 32 characters or Base64 of 32 bytes are accepted. An empty or blank
  // secret is replaced with nothing kept aside; any other unusable secret is replaced and kept
  // aside.
  const Case cases[] = {
      {raw32, raw32, false},
      {base64, bytes0to31, false},
      {" " + raw32.substr(1), " " + raw32.substr(1), false},  // 32 characters are the key as they are
      {raw32 + "\n", raw32, false},                           // a key file edited by hand
      {base64 + "\n", bytes0to31, false},
      {" \t" + base64 + "\r\n", bytes0to31, false},
      {"", std::nullopt, false},
      {" \n", std::nullopt, false},
      {"short", std::nullopt, true},
      {base64.substr(0, 40), std::nullopt, true},                            // cut short
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=", std::nullopt, true},  // Base64 of 29 bytes
      {raw32 + "x", std::nullopt, true},
  };
  open();
  auto files = testKeyFiles(root_ / "keys");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case overwrites the key file directly, then a write uses or replaces what it finds
    // there.
    ASSERT_TRUE(files->set(kService, kAccount, cases[i].secret));
    ASSERT_TRUE(SaveBoltString("k", "secret form"));
    std::string sealed = rawValue("k");
    std::string stored = storedSecret();
    if (cases[i].key) {
      EXPECT_EQ(openWithKey(*cases[i].key, sealed), "secret form") << "case " << i;
      EXPECT_EQ(stored, cases[i].secret) << "case " << i;
    } else {
      // A replacement key is stored as 44 characters of Base64 and must open the value just
      // sealed.
      ASSERT_EQ(stored.size(), 44u) << "case " << i;
      EXPECT_NE(stored, cases[i].secret);
      unsigned char decoded[33];
      ASSERT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(stored.data()), 44), 33);
      EXPECT_EQ(openWithKey(std::string(reinterpret_cast<char*>(decoded), 32), sealed), "secret form") << "case " << i;
    }
    // Each case expects only its own secret, so taking the kept-aside secrets also empties them
    // for the next case.
    EXPECT_EQ(takeKeptAsideSecrets(), cases[i].keptAside ? std::vector<std::string>{cases[i].secret} : std::vector<std::string>{})
        << "case " << i;
    EXPECT_EQ(LoadBoltString("k").value(), "secret form");
  }
}

TEST_F(StorageTest, UnusableSecretsAreAllKeptAside) {
  open();
  auto files = testKeyFiles(root_ / "keys");
  // Two unusable secrets in a row are both kept, in order; the second does not overwrite the
  // first.
  for (const char* secret : {"first unusable", "second unusable"}) {
    ASSERT_TRUE(files->set(kService, kAccount, secret));
    ASSERT_TRUE(SaveBoltString("k", "v"));
  }
  EXPECT_EQ(takeKeptAsideSecrets(), (std::vector<std::string>{"first unusable", "second unusable"}));
}

TEST_F(StorageTest, ReadsNeverMakeAKey) {
  open();
  EXPECT_EQ(LoadBoltString("missing").error().text(), "key not found: missing");
  EXPECT_TRUE(GetAllBolt().value().empty());
  // Neither reading a missing key nor listing an empty store writes a key.
  EXPECT_EQ(keyring_->sets, 0);
  ASSERT_TRUE(SaveBoltString("k", "v"));
  EXPECT_EQ(keyring_->sets, 1);
}

TEST_F(StorageTest, UnreadableKeyringFailsAndKeepsTheKey) {
  open();
  ASSERT_TRUE(SaveBoltString("k", "v"));
  std::string key = storedSecret();
  // With reads failing, writes and reads both fail instead of making a new key.
  keyring_->failReads = true;
  EXPECT_EQ(SaveBoltString("k2", "v").error().text(), "failed to read AES key from keyring: keyring locked");
  EXPECT_EQ(LoadBoltString("k").error().text(), "failed to read AES key from keyring: keyring locked");
  EXPECT_EQ(keyring_->sets, 1);
  keyring_->failReads = false;
  EXPECT_EQ(storedSecret(), key);
  EXPECT_EQ(LoadBoltString("k").value(), "v");
}

TEST_F(StorageTest, ReplacedKeyMakesOldValuesUnreadableUntilRewritten) {
  open();
  ASSERT_TRUE(SaveBoltString("k", "v"));
  // Deleting the key file leaves the old values sealed with a key that is gone.
  fs::remove(root_ / "keys" / fmt::format("{}.{}.key", kService, kAccount));
  EXPECT_EQ(LoadBoltString("k").error().text(), "message authentication failed");
  EXPECT_EQ(GetAllBolt().error().text(), "message authentication failed");
  EXPECT_EQ(keyring_->sets, 1) << "a read made a new key";
  // The next write makes a new key and seals with it.
  ASSERT_TRUE(SaveBoltString("k", "v2"));
  EXPECT_EQ(LoadBoltString("k").value(), "v2");
}

TEST_F(StorageTest, ConcurrentFirstUsesShareOneKey) {
  open();
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Eight first writes race. Only one key may be made, or some values would be sealed with a key
    // that was later replaced.
    threads.emplace_back([t] { EXPECT_TRUE(SaveBoltString(fmt::format("first-{}", t), "v")); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(keyring_->sets, 1);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(LoadBoltString(fmt::format("first-{}", t)).value(), "v");
}

TEST_F(StorageTest, ConcurrentWritersAndReaders) {
  open();
  constexpr int kThreads = 6;
  constexpr int kKeys = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kKeys; ++i) {
        std::string key = fmt::format("t{}-{}", t, i);
        // Even i values exceed 1 KiB and odd ones stay small, so large and small values are
        // written side by side.
        ASSERT_TRUE(SaveBoltString(key, key + std::string(i % 2 == 0 ? 1500 : 10, '.')));
        ASSERT_EQ(LoadBoltString(key).value().substr(0, key.size()), key);
        if (i % 10 == 0) {
          ASSERT_TRUE(GetAllBoltKeys());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = GetAllBolt();
  ASSERT_TRUE(all);
  // 6 × 150 = 900 distinct keys.
  ASSERT_EQ(all->size(), static_cast<std::size_t>(kThreads * kKeys));
  for (const auto& [key, value] : *all) EXPECT_EQ(value, key + std::string(value.size() - key.size(), '.'));
}

// Blob files with the given share of overwritten values, prepared with the engine itself.
TEST_F(StorageTest, GarbageCollectionRewritesBlobFilesThatAreHalfGarbage) {
  struct Case {
    int overwritten;  // of 10 values in the oldest blob file
    bool collected;
  };
  // A file is collected when at least half of it is garbage: 6 and 5 of 10 qualify, 4 does not.
  const Case cases[] = {{6, true}, {5, true}, {4, false}};
  rocksdb::Options blobs;
  blobs.enable_blob_files = true;
  blobs.min_blob_size = 1024;
  auto oldestBlob = [](rocksdb::DB& db) {
    rocksdb::ColumnFamilyMetaData meta;
    db.GetColumnFamilyMetaData(&meta);
    uint64_t oldest = UINT64_MAX;
    for (const auto& f : meta.blob_files) oldest = std::min(oldest, f.blob_file_number);
    return oldest;
  };
  // value(3, 2) is 2000 'd' characters then "2", 2001 bytes, over min_blob_size, so every value
  // goes to a blob file.
  auto value = [](int i, int generation) { return std::string(2000, static_cast<char>('a' + i)) + std::to_string(generation); };
  for (const auto& c : cases) {
    fs::remove_all(dbDir_);
    uint64_t first = 0;
    withEngine(
        [&](rocksdb::DB& db) {
          for (int i = 0; i < 10; ++i) ASSERT_TRUE(db.Put(rocksdb::WriteOptions(), std::to_string(i), value(i, 1)).ok());
          // The first flush writes generation 1 to one blob file. The overwrites are flushed to
          // another, and the full compaction leaves the table files pointing only at the newest
          // copies.
          ASSERT_TRUE(db.Flush(rocksdb::FlushOptions()).ok());
          for (int i = 0; i < c.overwritten; ++i) ASSERT_TRUE(db.Put(rocksdb::WriteOptions(), std::to_string(i), value(i, 2)).ok());
          ASSERT_TRUE(db.Flush(rocksdb::FlushOptions()).ok());
          ASSERT_TRUE(db.CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr).ok());
          // The oldest blob number before collection. A collected file is dropped, so the oldest
          // number afterwards is larger.
          first = oldestBlob(db);
        },
        blobs);
    open();
    runGC();
    withEngine(
        [&](rocksdb::DB& db) {
          // Collected or not, every key still reads its newest value.
          EXPECT_EQ(oldestBlob(db) > first, c.collected) << c.overwritten << " overwritten";
          for (int i = 0; i < 10; ++i) {
            std::string v;
            ASSERT_TRUE(db.Get(rocksdb::ReadOptions(), std::to_string(i), &v).ok());
            EXPECT_EQ(v, value(i, i < c.overwritten ? 2 : 1));
          }
        },
        blobs);
  }
}

}  // namespace
}  // namespace veltrano::storage
