/*
 * Keeps JSON values in one flat, ordered key space and gives buckets and domains by prefixing
 * keys. Opening goes from the options through Prepare, which creates the directory and opens the
 * store or hands a damaged file to Repair, and then applies the store's settings. After that each
 * read or write is one View or Update transaction on the store. A domain view holds no records: it
 * rewrites the bucket and forwards to the database it shares, so closing or resetting through a
 * view acts on everyone's data.
 */
#include "brackenfold/database/database.h"

#include <filesystem>

#include "base/log.h"
#include "brackenfold/database/store.h"

namespace brackenfold::database {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// The colon is not escaped, so bucket "a:b" with key "c" and bucket "a" with key "b:c" both give
// "a:b:c". Domain views rely on this: a domain is simply one more prefix.
std::string StoreKey(std::string_view bucket, std::string_view key) {
  std::string out;
  out.reserve(bucket.size() + 1 + key.size());
  out.append(bucket).append(1, ':').append(key);
  return out;
}

// The four files are siblings in one directory, so the rename in Repair stays inside it and a
// single directory sync covers it.
struct Paths {
  std::string data;       // <workdir>/<filename>.db
  std::string recovered;  // ... .db.recovered
  std::string corrupted;  // ... .db.corrupted
  std::string compacted;  // ... .db.tmp, the store's compaction output
};

// With workdir "/w" and filename "data" this gives "/w/data.db", "/w/data.db.recovered" and so on.
// It depends on nothing but the config, so NewDatabase and the constructor arrive at the same
// names.
Paths PathsOf(const config& cfg) {
  std::string data = (std::filesystem::path(cfg.workdir) / (cfg.filename + ".db")).string();
  return Paths{data, data + ".recovered", data + ".corrupted", data + ".tmp"};
}

// Owns the open store and turns bucket and key pairs into store keys; callers share it through
// std::shared_ptr, and views sit on top of it.
class database final : public Database {
 public:
  // The paths come from cfg_ because cfg has been moved from by then. That works while cfg_ is
  // declared before paths_, since members are initialised in declaration order.
  database(std::unique_ptr<Store> store, config cfg)
      : db(std::move(store)), cfg_(std::move(cfg)), paths_(PathsOf(cfg_)) {}

  Result<void> Delete(std::string_view bucket, std::string_view key) override {
    return db->Update([&](Tx& tx) -> Result<void> {
      // The prefix is added inside the transaction, so an error of Update itself, such as the
      // closed store's, reaches the caller without it.
      if (auto r = tx.Delete(StoreKey(bucket, key)); !r) {
        return Fail(Error::Wrap(r.error(), "database: failed to delete the key"));
      }
      return {};
    });
  }

  Result<bool> Get(std::string_view bucket, std::string_view key, Target target) override {
    bool found = false;
    auto r = db->View([&](const Tx& tx) -> Result<void> {
      auto value = tx.Get(StoreKey(bucket, key));
      // A missing record ends the transaction successfully with found still false, which lets the
      // caller tell absence from failure.
      if (!value) return {};
      if (auto read = target.Read(*value); !read) return read;
      // Set after the read has succeeded: a value that does not fit the target is an error, not a
      // found record.
      found = true;
      return {};
    });
    // Wrapped outside the transaction, unlike the writes, so a closed store's error carries the
    // prefix here too.
    if (!r) return Fail(Error::Wrap(r.error(), "database: failed to get the key"));
    return found;
  }

  Result<std::vector<std::string>> Keys(std::string_view bucket) override {
    // The colon belongs to the pattern: "b:*" matches "b:k" but not "bx:k", so buckets that share
    // a beginning stay apart.
    auto keys = List(
        bucket, [&](const Tx& tx, auto&& add) { tx.AscendKeys(fmt::format("{}:*", bucket), add); });
    if (!keys)
      return Fail(
          Error::Wrap(keys.error(), "database: failed to get the keys for bucket {}", bucket));
    return keys;
  }

  Result<std::vector<std::string>> KeysBetween(std::string_view bucket, std::string_view start,
                                               std::string_view end) override {
    // Both bounds carry the bucket's prefix, so whatever sorts between them does too. In bucket
    // "b", from "a" to "c" walks "b:a" up to but not including "b:c".
    auto keys = List(bucket, [&](const Tx& tx, auto&& add) {
      tx.AscendRange(StoreKey(bucket, start), StoreKey(bucket, end), add);
    });
    if (!keys) {
      return Fail(Error::Wrap(keys.error(),
                              "database: failed to get the keys for bucket {} between {} and {}",
                              bucket, start, end));
    }
    return keys;
  }

  Result<std::vector<std::string>> KeysFrom(std::string_view bucket,
                                            std::string_view start) override {
    // The upper bound stands in for the end of the bucket: the byte 0xFF does not occur in UTF-8
    // text, so "b:\xFF" sorts after every UTF-8 key of bucket "b".
    auto keys = List(bucket, [&](const Tx& tx, auto&& add) {
      tx.AscendRange(StoreKey(bucket, start), StoreKey(bucket, "\xFF"), add);
    });
    if (!keys) {
      return Fail(Error::Wrap(
          keys.error(), "database: failed to get the keys for bucket {} from {}", bucket, start));
    }
    return keys;
  }

  Result<void> Reset() override {
    auto flushed = db->Update([](Tx& tx) { return tx.DeleteAll(); });
    // A closed store is an expected case here, not a failure. Trying the deletion is how Reset
    // finds out which route to take.
    if (!flushed && base::IsClosed(flushed.error())) {
      if (auto r = ResetStopped(); !r) return r;
      return RemoveCopies();
    }
    if (!flushed)
      return Fail(Error::Wrap(flushed.error(), "database: failed to delete key from the database"));
    // Deleting the keys is not enough to empty the file, which is a log of records; compacting
    // rewrites it from the now empty store.
    if (auto r = db->Compact(); !r) {
      return Fail(Error::Wrap(r.error(), "database: failed to shrink the database"));
    }
    // Runs after the compaction because the compaction's own output file is among those removed.
    return RemoveCopies();
  }

  Result<void> Set(std::string_view bucket, std::string_view key, const Value& value) override {
    // A zero lifetime means no expiry, so a plain Set over an expiring record also makes it
    // permanent.
    return SetWithExpiry(bucket, key, value, base::Duration::zero());
  }

  Result<void> SetWithExpiry(std::string_view bucket, std::string_view key, const Value& value,
                             base::Duration lifetime) override {
    // The JSON was made when the Value was constructed; checking it before the transaction opens
    // means a failure leaves the store as it was, and the dereference below has a value.
    if (!value.json())
      return Fail(Error::Wrap(value.json().error(), "database: failed to marshal value"));
    return db->Update([&](Tx& tx) -> Result<void> {
      if (auto r = tx.Set(StoreKey(bucket, key), *value.json(), lifetime); !r) {
        return Fail(Error::Wrap(r.error(), "database: failed to set the key"));
      }
      return {};
    });
  }

  Result<void> Start() override { return {}; }

  // A second Stop is an error: the store reports that it is already closed.
  Result<void> Stop() override {
    if (auto r = db->Close(); !r)
      return Fail(Error::Wrap(r.error(), "database: failed to close the database"));
    return {};
  }

 private:
  // Shared by the three listings: the caller's walk picks the keys, and this collects them without
  // their prefix. Errors are returned bare, since each caller adds its own text.
  template <typename Walk>
  Result<std::vector<std::string>> List(std::string_view bucket, Walk walk) {
    std::vector<std::string> keys;
    auto add = [&](std::string_view k) {
      // Cuts the bucket and its colon: for bucket "b", "b:k1" loses two characters and becomes
      // "k1". A walk must therefore visit nothing but keys with that prefix; on a shorter key
      // substr would throw.
      keys.emplace_back(k.substr(bucket.size() + 1));
      return true;
    };
    auto r = db->View([&](const Tx& tx) -> Result<void> {
      walk(tx, std::function<bool(std::string_view)>(add));
      return {};
    });
    if (!r) return Fail(r.error());
    return keys;
  }

  // The damaged copy and the temporary files hold records too; a reset that left them would keep
  // what the household asked to wipe.
  Result<void> RemoveCopies() {
    // The last one is what a crash in the middle of setting the damaged file aside leaves.
    for (const std::string& path :
         {paths_.corrupted, paths_.recovered, paths_.compacted, paths_.corrupted + ".tmp"}) {
      // A file that is not there counts as removed, which is the usual case. Another failure ends
      // the loop and fails the reset.
      if (auto r = cfg_.fs->Remove(path); !r && !base::IsNotFound(r.error())) {
        return Fail(Error::Wrap(r.error(), "database: failed to delete key from the database"));
      }
    }
    return {};
  }

  // The factory reset runs after the application stopped this database: empty the file itself.
  Result<void> ResetStopped() {
    FileSystem& fs = *cfg_.fs;
    // The lambda gathers three steps that can fail into one result, so they share one error text.
    // Creating the file truncates it, and the sync comes before success is reported so that the
    // emptying has reached the disk.
    auto emptied = [&]() -> Result<void> {
      auto f = fs.Create(paths_.data, kDataFileMode);
      if (!f) return Fail(f.error());
      if (auto r = (*f)->Sync(); !r) return r;
      return (*f)->Close();
    }();
    if (!emptied)
      return Fail(Error::Wrap(emptied.error(), "database: failed to delete key from the database"));
    return {};
  }

  const std::unique_ptr<Store> db;
  const config cfg_;
  const Paths paths_;
};

// Changes the bucket and leaves the key alone: domain "schedule", bucket "spans" and key "s1" end
// up as "schedule:spans:s1". Listings come back without the domain, because the database below
// strips the whole prefixed bucket; its error texts name that prefixed bucket.
class domainDatabase final : public Database {
 public:
  domainDatabase(std::string domain, std::shared_ptr<Database> db)
      : db(std::move(db)), domain(std::move(domain)) {}

  Result<void> Delete(std::string_view bucket, std::string_view key) override {
    return db->Delete(Bucket(bucket), key);
  }
  Result<bool> Get(std::string_view bucket, std::string_view key, Target target) override {
    return db->Get(Bucket(bucket), key, target);
  }
  Result<std::vector<std::string>> Keys(std::string_view bucket) override {
    return db->Keys(Bucket(bucket));
  }
  Result<std::vector<std::string>> KeysBetween(std::string_view bucket, std::string_view start,
                                               std::string_view end) override {
    return db->KeysBetween(Bucket(bucket), start, end);
  }
  Result<std::vector<std::string>> KeysFrom(std::string_view bucket,
                                            std::string_view start) override {
    return db->KeysFrom(Bucket(bucket), start);
  }
  Result<void> Reset() override { return db->Reset(); }
  Result<void> Set(std::string_view bucket, std::string_view key, const Value& value) override {
    return db->Set(Bucket(bucket), key, value);
  }
  Result<void> SetWithExpiry(std::string_view bucket, std::string_view key, const Value& value,
                             base::Duration lifetime) override {
    return db->SetWithExpiry(Bucket(bucket), key, value, lifetime);
  }
  Result<void> Start() override { return db->Start(); }
  Result<void> Stop() override { return db->Stop(); }

 private:
  // Returns a temporary that lives until the end of the forwarding call, which is long enough for
  // the string_view it is passed as.
  std::string Bucket(std::string_view bucket) const { return StoreKey(domain, bucket); }

  const std::shared_ptr<Database> db;
  const std::string domain;
};

// Rebuilds a damaged data file from the records before the damage. Every step leaves a whole data
// file in place until one rename swaps in the rebuilt one, so a crash at any point leaves either
// the damaged file (repaired again at the next start) or the rebuilt one.
Result<std::unique_ptr<Store>> Repair(const config& cfg, const Paths& paths) {
  FileSystem& fs = *cfg.fs;
  auto recover = [](const Error& e) {
    return Fail(Error::Wrap(e, "database: failed to recover data file"));
  };

  // Read whole, once: the same bytes are replayed below and saved as the damaged copy, so the two
  // cannot differ.
  auto bytes = fs.ReadAll(paths.data);
  if (!bytes)
    return recover(Error::Wrap(bytes.error(), "database: failed to read corrupted data file"));
  auto info = fs.Stat(paths.data);
  if (!info)
    return recover(Error::Wrap(info.error(), "database: failed to read corrupted data file"));

  // A partial rebuilt file is of no use to anyone, and on a full disk it holds the space the next
  // start needs.
  auto recover_cleanly = [&](const Error& e) {
    (void)fs.Remove(paths.recovered);
    return recover(e);
  };

  // Replaying into a store in memory leaves the damaged file untouched while its good records are
  // collected.
  auto memory = Store::OpenMemory(*cfg.env);
  // Every record before the damage, "del" and "flushdb" included; the damage and what follows
  // it are set aside.
  const std::size_t kept = memory->Load(*bytes, info->modified).applied_bytes;

  auto out = fs.Create(paths.recovered, kDataFileMode);
  if (!out)
    return recover_cleanly(
        Error::Wrap(out.error(), "database: failed to create recovered data file"));
  auto saved = memory->WriteCompact(**out);
  // Closes even after a failed write, and counts a failed close as a failed save. The first error
  // is the one reported.
  auto closed = (*out)->Close();
  if (saved && !closed) saved = closed;
  if (!saved)
    return recover_cleanly(
        Error::Wrap(saved.error(), "database: failed to save recovered data file"));
  if (auto r = memory->Close(); !r) {
    return recover_cleanly(Error::Wrap(r.error(), "database: failed to close temporary database"));
  }

  // Makes room for this repair's copy, so one damaged file is kept, the latest. It waits until the
  // rebuilt file has been written out.
  if (auto r = fs.Remove(paths.corrupted); !r && !base::IsNotFound(r.error())) {
    (void)fs.Remove(paths.recovered);
    return Fail(Error::Wrap(r.error(), "database: failed to remove previous corrupted data file"));
  }
  // Has to come before the rename, which replaces the damaged file and with it the other copy of
  // the records after the damage.
  if (auto r = base::file::WriteAtomically(fs, paths.corrupted, *bytes, kDataFileMode); !r) {
    (void)fs.Remove(paths.recovered);
    return Fail(Error::Wrap(r.error(), "database: failed to save corrupted data file"));
  }

  auto renamed = fs.Rename(paths.recovered, paths.data);
  if (!renamed) (void)fs.Remove(paths.recovered);
  // Syncing the directory makes the rename itself durable. If this fails, the repair is reported
  // as failed although the rebuilt file is already in place.
  if (renamed) renamed = fs.SyncDir(DirOf(paths.data));
  if (!renamed)
    return Fail(Error::Wrap(renamed.error(), "database: failed to rename recovered data file"));
  // For a file of 100 bytes damaged at offset 60 this says 60 kept and 40 set aside, while the
  // copy holds all 100.
  base::log::Warning(fmt::format(
      "database: repaired damaged data file {}: kept {} bytes, set aside {} bytes in {}",
      paths.data, kept, bytes->size() - kept, paths.corrupted));

  auto store = Store::Open(paths.data, fs, *cfg.env);
  if (!store)
    return Fail(Error::Wrap(store.error(), "database: failed to open recovered data file"));
  return store;
}

// Kept byte for byte, its misspelling included, for the hub's peers that receive it in an error's
// causes.
constexpr char kOpenFailed[] = "databse: failed to open data file";

Result<std::unique_ptr<Store>> Prepare(const config& cfg, const Paths& paths) {
  if (auto r = cfg.fs->MakeDirs(cfg.workdir, base::file::kPrivateDir); !r) {
    return Fail(Error::Wrap(r.error(), "database: failed to create work directory"));
  }
  auto store = Store::Open(paths.data, *cfg.fs, *cfg.env, paths.corrupted);
  if (store) return store;
  // Damage is the one error that leads to a rebuild. Others, such as a directory in the file's
  // place, are returned and leave what is there alone. Repair's result is final; it is not tried a
  // second time.
  if (store.error().Is(base::ErrorKind::kCorrupted)) return Repair(cfg, paths);
  return Fail(Error::Wrap(store.error(), kOpenFailed));
}

}  // namespace

Option WithWorkdir(std::string dir) {
  return [dir = std::move(dir)](config& c) { c.workdir = dir; };
}
// The option holds a reference and the config a pointer, so the file system must outlive the
// database, not just this call.
Option WithFileSystem(FileSystem& fs) {
  return [&fs](config& c) { c.fs = &fs; };
}
Option WithCompaction(std::uint64_t size, int percentage) {
  return [=](config& c) {
    c.compactionSize = size;
    c.compactionPercentage = percentage;
  };
}
Option WithSweepInterval(base::Duration interval) {
  return [=](config& c) { c.sweepInterval = interval; };
}

Result<std::shared_ptr<Database>> NewDatabase(const std::string& workdir, base::Environment& env,
                                              const std::vector<Option>& options) {
  config cfg;
  for (const auto& option : options) option(cfg);
  // Applied after the caller's options so that the argument wins. The paths are derived once the
  // directory is settled.
  WithWorkdir(workdir)(cfg);
  cfg.env = &env;
  const Paths paths = PathsOf(cfg);

  auto store = Prepare(cfg, paths);
  if (!store) return Fail(Error::Wrap(store.error(), "database: failed to prepare database"));
  StoreConfig settings;
  // This is what makes a write durable by the time it returns.
  settings.sync_every_write = true;
  settings.auto_compaction = true;
  settings.compaction_size = cfg.compactionSize;
  settings.compaction_percentage = cfg.compactionPercentage;
  settings.sweep_interval = cfg.sweepInterval;
  if (auto r = (*store)->SetConfig(settings); !r) {
    return Fail(Error::Wrap(r.error(), "database: failed to set database config"));
  }
  return std::make_shared<database>(std::move(*store), std::move(cfg));
}

// The view shares ownership, so the database lives as long as its last view even when the caller
// drops its own pointer.
std::shared_ptr<Database> NewDomainDatabase(std::string domain, std::shared_ptr<Database> db) {
  return std::make_shared<domainDatabase>(std::move(domain), std::move(db));
}

}  // namespace brackenfold::database
