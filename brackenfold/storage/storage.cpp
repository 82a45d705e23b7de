#include "brackenfold/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
Result<bool> IsFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Error::Wrap(base::ErrnoError("stat", path, errno),
                            "storage: cannot verify existence of a configuration file at path {}",
                            path));
  }
  return !S_ISDIR(st.st_mode);
}

Result<std::string> ReadBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::ErrnoError("open", path, errno));
  std::string out;
  char buf[1 << 14];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(base::ErrnoError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string DirOf(const std::string& path) {
  auto dir = std::filesystem::path(path).parent_path();
  return dir.empty() ? "." : dir.string();
}

Result<void> MakeDirs(const std::string& dir) {
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(base::ErrnoError("mkdir", partial.string(), errno));
    }
  }
  return {};
}

// Writes the whole file beside its place, synchronises it and renames it over the old one, so a
// failure leaves the old file as it was.
Result<void> WriteAtomically(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::ErrnoError("open", tmp, errno));
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // A temporary file left by an earlier failure keeps its old mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) return fail(base::ErrnoError("chmod", tmp, errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::ErrnoError("write", tmp, errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(base::ErrnoError("sync", tmp, errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(base::ErrnoError("close", tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = base::ErrnoError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  }
  int dir = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<void> RemoveIfFile(const std::string& path) {
  auto exists = IsFile(path);
  if (!exists) return Fail(exists.error());
  if (*exists && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Wrap(base::ErrnoError("remove", path, errno),
                            "storage: failed to remove the configuration file at path {}", path));
  }
  return {};
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Finds where nlohmann's parser gives up, without keeping any of the text it read.
struct ErrorOffset : nlohmann::json_sax<nlohmann::json> {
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
  nlohmann::json::sax_parse(json, &sax);
  if (sax.offset)
    return Error::Kind(ErrorKind::kInvalid, "json: syntax error at byte {}", *sax.offset);
  return Error::Kind(ErrorKind::kInvalid, "json: document nested too deep");
}

std::string Join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

Files::Files(std::string data, std::string defaults)
    : dataPath(std::move(data)), backupPath(dataPath + ".bak"), defaultsPath(std::move(defaults)) {}

Result<void> Files::ReadFile(ModelCodec& model, const std::string& path) {
  auto bytes = ReadBytes(path);
  if (!bytes) {
    return Fail(
        Error::Wrap(bytes.error(), "storage: cannot load a configuration file from path {}", path));
  }
  return model.ReadOver(*bytes, path);
}

Result<void> Files::Load(ModelCodec& model) {
  std::lock_guard guard(lock);
  auto data = IsFile(dataPath);
  if (!data) return Fail(data.error());
  bool defaults = false;
  if (!defaultsPath.empty()) {
    auto d = IsFile(defaultsPath);
    if (!d) return Fail(d.error());
    defaults = *d;
  }
  if (!*data && !defaults) {
    if (defaultsPath.empty()) return {};
    return Fail("storage: no configuration files were found at paths: {}, {}", dataPath,
                defaultsPath);
  }
  if (defaults) {
    if (auto r = ReadFile(model, defaultsPath); !r) return r;
  }
  if (!*data) return {};

  Result<void> read = ReadFile(model, dataPath);
  if (!read) {
    const Error data_error = read.error();
    if (IsFile(backupPath).value_or(false)) {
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
  std::lock_guard guard(lock);
  const std::string dir = DirOf(dataPath);
  if (auto r = MakeDirs(dir); !r) {
    return Fail(
        Error::Wrap(r.error(), "storage: cannot create a configuration directory at path {}", dir));
  }
  auto data = IsFile(dataPath);
  if (!data)
    return Fail(Error::Wrap(data.error(), "storage: failed to make a configuration backup"));
  if (*data) {
    auto copy = ReadBytes(dataPath);
    Result<void> backed = copy ? WriteAtomically(backupPath, *copy) : Fail(copy.error());
    if (!backed)
      return Fail(Error::Wrap(backed.error(), "storage: failed to make a configuration backup"));
  }
  auto bytes = model.Write();
  if (!bytes) {
    return Fail(Error::Wrap(bytes.error(),
                            "storage: cannot marshal a configuration file at path {}", dataPath));
  }
  if (auto r = WriteAtomically(dataPath, *bytes); !r) {
    return Fail(
        Error::Wrap(r.error(), "storage: cannot save a configuration file at path {}", dataPath));
  }
  return {};
}

Result<void> Files::Reset(ModelCodec& model) {
  std::lock_guard guard(lock);
  if (!defaultsPath.empty()) {
    auto d = IsFile(defaultsPath);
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
  } else if (auto r = RemoveIfFile(dataPath); !r) {
    return r;
  }
  if (auto r = RemoveIfFile(backupPath); !r) return r;
  if (defaultsPath.empty()) return {};
  return ReadFile(model, defaultsPath);
}

}  // namespace brackenfold::storage::detail
