/*
 * Decides which of the data, backup and defaults files is read, written or removed, and leaves
 * decoding and encoding to the ModelCodec passed in. Load, Save and Reset each hold the mutex for
 * their whole run, so the private ReadFile takes no lock. Load and Save share one flag: Load sets
 * it when the data file fails to read, and Save uses it to spare the backup and clears it once a
 * new data file is in place.
 */
#include "brackenfold/storage/storage.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/log.h"

namespace brackenfold::storage::detail {
namespace {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;

// A regular file (anything but a directory) at the path; absent when nothing or a directory is
// there.
Result<bool> IsFile(base::file::FileSystem& fs, const std::string& path) {
  auto info = fs.Stat(path);
  if (!info) {
    if (base::IsNotFound(info.error())) return false;
    return Fail(Error::Wrap(
        info.error(), "storage: cannot verify existence of a configuration file at path {}", path));
  }
  return !info->directory;
}

Result<void> RemoveIfFile(base::file::FileSystem& fs, const std::string& path) {
  auto exists = IsFile(fs, path);
  if (!exists) return Fail(exists.error());
  if (!*exists) return {};
  // The file may vanish between the check and the removal; not found then counts as success, since
  // the file is gone either way.
  if (auto r = fs.Remove(path); !r && !base::IsNotFound(r.error())) {
    return Fail(Error::Wrap(r.error(),
                            "storage: failed to remove the configuration file at path {}", path));
  }
  return {};
}

// The files hold passwords: readable by their owner only, in a directory of the owner's.
using base::file::kPrivateDir;
using base::file::kPrivateFile;

// Compares device and inode, so two spellings of a path or a link to the same file count as one.
// If either path cannot be examined the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Finds where nlohmann's parser gives up, without keeping any of the text it read.
struct ErrorOffset : nlohmann::json_sax<nlohmann::json> {
  // The value callbacks return true only to keep the parser going up to the fault; what they are
  // handed is dropped.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    offset = position;
    return false;
  }
  std::optional<std::size_t> offset;
};

}  // namespace

Error SyntaxError(std::string_view json) {
  ErrorOffset sax;
  // Parses the text again just for the offset. If this pass finds no fault, the refusal that led
  // here is reported as nesting.
  nlohmann::json::sax_parse(json, &sax);
  if (sax.offset)
    return Error::Kind(ErrorKind::kInvalid, "json: syntax error at byte {}", *sax.offset);
  return Error::Kind(ErrorKind::kInvalid, "json: document nested too deep");
}

std::string Join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

// backupPath is built from the member dataPath, as the parameter has been moved from by then; this
// needs dataPath declared before backupPath in the class.
Files::Files(std::string data, std::string defaults, base::file::FileSystem& fs)
    : dataPath(std::move(data)),
      backupPath(dataPath + ".bak"),
      defaultsPath(std::move(defaults)),
      fs_(fs) {}

Result<void> Files::ReadFile(ModelCodec& model, const std::string& path) {
  auto bytes = fs_.ReadAll(path);
  if (!bytes) {
    return Fail(
        Error::Wrap(bytes.error(), "storage: cannot load a configuration file from path {}", path));
  }
  return model.ReadOver(*bytes, path);
}

Result<void> Files::Load(ModelCodec& model) {
  base::MutexLock guard(lock);
  auto data = IsFile(fs_, dataPath);
  if (!data) return Fail(data.error());
  bool defaults = false;
  if (!defaultsPath.empty()) {
    auto d = IsFile(fs_, defaultsPath);
    if (!d) return Fail(d.error());
    defaults = *d;
  }
  // Without a defaults path a first start is normal and the model stays as it is; with one,
  // finding neither file is an error.
  if (!*data && !defaults) {
    if (defaultsPath.empty()) return {};
    return Fail("storage: no configuration files were found at paths: {}, {}", dataPath,
                defaultsPath);
  }
  // The defaults go first so that the data file overrides them; if they do not decode, the load
  // ends before the data file is read.
  if (defaults) {
    if (auto r = ReadFile(model, defaultsPath); !r) return r;
  }
  if (!*data) return {};

  Result<void> read = ReadFile(model, dataPath);
  // Taken before the backup is tried, because a good backup turns read into a success while the
  // data file on disk stays bad.
  dataUnreadable_ = !read;
  if (!read) {
    const Error data_error = read.error();
    // A failed check of the backup counts as no backup, which keeps the data file's own error in
    // read.
    if (IsFile(fs_, backupPath).value_or(false)) {
      read = ReadFile(model, backupPath);
      if (read) {
        base::log::Error(fmt::format("storage: failed to read the configuration file at path {}, "
                                     "falling back to last backup",
                                     dataPath),
                         {{"error", data_error.Text()}});
      }
    }
  }
  if (!read && defaults) {
    base::log::Error(
        fmt::format(
            "storage: failed to read the configuration file at path {}, falling back to defaults",
            dataPath),
        {{"error", read.error().Text()}});
    return {};
  }
  return read;
}

Result<void> Files::Save(ModelCodec& model) {
  base::MutexLock guard(lock);
  const std::string dir = base::file::DirOf(dataPath);
  if (auto r = fs_.MakeDirs(dir, kPrivateDir); !r) {
    return Fail(
        Error::Wrap(r.error(), "storage: cannot create a configuration directory at path {}", dir));
  }
  auto data = IsFile(fs_, dataPath);
  if (!data)
    return Fail(Error::Wrap(data.error(), "storage: failed to make a configuration backup"));
  // A data file that did not read at load is no backup: the backup it would replace may be the
  // only good copy, and the load may have stood on it.
  if (*data && !dataUnreadable_) {
    auto copy = fs_.ReadAll(dataPath);
    Result<void> backed = copy ? base::file::WriteAtomically(fs_, backupPath, *copy, kPrivateFile)
                               : Fail(copy.error());
    if (!backed)
      return Fail(Error::Wrap(backed.error(), "storage: failed to make a configuration backup"));
  }
  auto bytes = model.Write();
  if (!bytes) {
    return Fail(Error::Wrap(bytes.error(),
                            "storage: cannot marshal a configuration file at path {}", dataPath));
  }
  if (auto r = base::file::WriteAtomically(fs_, dataPath, *bytes, kPrivateFile); !r) {
    return Fail(
        Error::Wrap(r.error(), "storage: cannot save a configuration file at path {}", dataPath));
  }
  // Cleared only after the new file is in place; a save that failed earlier still protects the
  // backup at the next try.
  dataUnreadable_ = false;
  return {};
}

Result<void> Files::Reset(ModelCodec& model) {
  base::MutexLock guard(lock);
  // The defaults are looked for before anything is removed, so a reset that fails for want of them
  // leaves the files alone.
  if (!defaultsPath.empty()) {
    auto d = IsFile(fs_, defaultsPath);
    if (!d) return Fail(d.error());
    if (!*d) {
      return Fail("storage: cannot reset as the default configuration file at path {} is not found",
                  defaultsPath);
    }
  }
  // A service started in its configuration directory without "-c" has one file for both: removing
  // it would leave a service that cannot start again.
  if (!defaultsPath.empty() && SameFile(dataPath, defaultsPath)) {
    base::log::Warning(
        fmt::format("storage: the configuration file at path {} is also the defaults file, "
                    "removing only its backup",
                    dataPath));
  } else if (auto r = RemoveIfFile(fs_, dataPath); !r) {
    return r;
  }
  if (auto r = RemoveIfFile(fs_, backupPath); !r) return r;
  if (defaultsPath.empty()) return {};
  // Laid over the model as it stands: a field the defaults do not name keeps its present value.
  return ReadFile(model, defaultsPath);
}

}  // namespace brackenfold::storage::detail
