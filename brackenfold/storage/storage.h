#pragma once
// One in-memory model kept in a JSON file, with a backup copy and an optional read-only defaults
// file laid under it.
//
//   Config cfg;
//   auto store = NewCanonical(cfg, workdir, configdir, "config.json");
//   if (auto r = store->Load(); !r) log::Fatal("failed to load configuration", ...);
//   cfg.log_level = "debug";          // the owner changes the model in place, under its own lock
//   if (auto r = store->Save(); !r) return r.error();
//
// Load lays the defaults file, then the data file, over the model; a data file that cannot be
// read or decoded gives way to its backup ("<data file>.bak"), and then to the defaults alone. A
// file is decoded into a copy of the model, which is taken only when the whole file decoded. Save
// copies the current data file to the backup (unless that file did not read at load: the backup
// then stays as it is) and writes the model as tab-indented JSON; each file is written to
// "<file>.tmp", synchronised and renamed into place, readable by its owner only (the
// configuration holds passwords). Reset removes the data file and the backup and lays the
// defaults over the model again; it never removes the defaults file, also when the data file is
// the defaults file.
//
// Load, Save and Reset are serialised by the storage's own mutex, always taken inside the owner's
// lock. Model() takes no lock: the owner serialises its own use of the model, which it owns and
// which must outlive the storage.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file/file.h"
#include "base/json.h"
#include "base/mutex.h"

namespace brackenfold::storage {

template <typename T>
class Storage {
 public:
  virtual ~Storage() = default;
  virtual base::Result<void> Load() = 0;
  virtual T& Model() = 0;
  virtual base::Result<void> Reset() = 0;
  virtual base::Result<void> Save() = 0;
};

namespace detail {

// The model's side of the file work, so that the file rules are written once for every T.
class ModelCodec {
 public:
  virtual ~ModelCodec() = default;
  // Decodes a whole document over a copy of the model and takes the copy; `where` names the file
  // for the error text.
  virtual base::Result<void> ReadOver(std::string_view json, const std::string& where) = 0;
  virtual base::Result<std::string> Write() = 0;
};

// The decoding error of a document that is not JSON, naming only the byte where it went wrong:
// the files hold passwords, which an error text must not quote.
base::Error SyntaxError(std::string_view json);

class Files {
 public:
  Files(std::string dataPath, std::string defaultsPath, base::file::FileSystem& fs);
  base::Result<void> Load(ModelCodec& model);
  base::Result<void> Save(ModelCodec& model);
  base::Result<void> Reset(ModelCodec& model);

 private:
  base::Result<void> ReadFile(ModelCodec& model, const std::string& path);

  base::Mutex lock;
  const std::string dataPath;
  const std::string backupPath;
  const std::string defaultsPath;  // empty: no defaults file
  base::file::FileSystem& fs_;
  // The data file on disk did not read at the last load and has not been written since.
  bool dataUnreadable_ LW_GUARDED_BY(lock) = false;
};

template <typename T>
class storage final : public Storage<T>, private ModelCodec {
 public:
  storage(T& model, std::string dataPath, std::string defaultsPath, base::file::FileSystem& fs)
      : files_(std::move(dataPath), std::move(defaultsPath), fs), model_(model) {}

  base::Result<void> Load() override { return files_.Load(*this); }
  T& Model() override { return model_; }
  base::Result<void> Reset() override { return files_.Reset(*this); }
  base::Result<void> Save() override { return files_.Save(*this); }

 private:
  base::Result<void> ReadOver(std::string_view json, const std::string& where) override {
    auto doc = base::json::ParseOrdered(json);
    if (!doc) return ReadFailure(where, SyntaxError(json));
    T scratch = model_;
    if (auto r = base::json::ReadInto(*doc, scratch); !r) return ReadFailure(where, r.error());
    model_ = std::move(scratch);
    return {};
  }
  base::Result<std::string> Write() override {
    return base::json::Write(model_, base::json::Style::kIndented);
  }
  static base::Result<void> ReadFailure(const std::string& where, base::Error cause) {
    return base::Fail(base::Error::Wrap(
        std::move(cause), "storage: cannot unmarshal a configuration file from path {}", where));
  }

  Files files_;
  T& model_;
};

std::string Join(const std::string& dir, const std::string& name);

}  // namespace detail

// Data file `dataDir`/`fileName` with its backup beside it; defaults file `defaultsDir`/`fileName`.
// Nothing is read or checked here. `fs` (the operating system's, by default) must outlive the
// storage.
template <typename T>
std::unique_ptr<Storage<T>> NewCanonical(
    T& model, const std::string& dataDir, const std::string& defaultsDir,
    const std::string& fileName, base::file::FileSystem& fs = base::file::PosixFileSystem()) {
  return std::make_unique<detail::storage<T>>(model, detail::Join(dataDir, fileName),
                                              detail::Join(defaultsDir, fileName), fs);
}

// The same without a defaults file.
template <typename T>
std::unique_ptr<Storage<T>> NewCanonicalState(
    T& model, const std::string& dataDir, const std::string& fileName,
    base::file::FileSystem& fs = base::file::PosixFileSystem()) {
  return std::make_unique<detail::storage<T>>(model, detail::Join(dataDir, fileName), "", fs);
}

}  // namespace brackenfold::storage
