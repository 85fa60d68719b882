#pragma once

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsquota/dqblk.h"
#include "fsquota/quotactl.h"
#include "nbx/records.h"
#include "pm/users.h"

namespace zr::pm::testing {

/// A usage record of one user with the given cumulative CPU figure.
inline nbx::ZrUserStat UserStat(uint32_t uid, int64_t cpu, int64_t mem = 0) {
  nbx::ZrUserStat s;
  s.ZrUid = uid;
  s.ZrusUsage.ZrCpu = cpu;
  s.ZrusUsage.ZrMem = mem;
  return s;
}

/// A user database held in memory; unknown uids give the system's wording.
class FakeUsers final : public UserLookup {
 public:
  explicit FakeUsers(std::map<std::string, UserRecord> users) : users_(std::move(users)) {}
  UserResult Lookup(const std::string& uid_text) override {
    auto it = users_.find(uid_text);
    if (it == users_.end()) return {std::nullopt, "user: unknown userid " + uid_text};
    return {it->second, {}};
  }

 private:
  std::map<std::string, UserRecord> users_;
};

/// A quota system call answering from a table of gid -> record; other ids
/// fail with ENOENT, as a filesystem with quotas on answers for an id that has
/// no quota record.
inline fsquota::QuotaCall FakeQuotaCall(std::map<uint32_t, fsquota::dqblk> quotas) {
  return [quotas = std::move(quotas)](uint32_t, const char*, uint32_t id, void* addr) {
    auto it = quotas.find(id);
    if (it == quotas.end()) return ENOENT;
    std::memcpy(addr, &it->second, sizeof(fsquota::dqblk));
    return 0;
  };
}

/// Log lines without their "YYYY/MM/DD HH:MM:SS " prefix.
inline std::vector<std::string> WithoutTimes(const std::string& log) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < log.size()) {
    const size_t end = log.find('\n', start);
    lines.push_back(log.substr(start + 20, end - start - 20));
    start = end + 1;
  }
  return lines;
}

/// Inflates one gzip member; "<bad>" when it is not one.
inline std::string Gunzip(const std::string& data) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "<bad>";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buf);
    stream.avail_out = sizeof buf;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buf, sizeof buf - stream.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? out : "<bad>";
}

/// The value text of one series in an exposition, or "absent".
inline std::string SeriesValue(const std::string& text, const std::string& family,
                               const std::string& labels) {
  const std::string head = family + "{" + labels + "} ";
  const size_t at = text.find("\n" + head);
  if (at == std::string::npos) return "absent";
  const size_t start = at + 1 + head.size();
  return text.substr(start, text.find('\n', start) - start);
}

}  // namespace zr::pm::testing
