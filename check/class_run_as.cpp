/*
 * Turns a user name into numeric ids in one process and takes them on in another. The parent puts
 * the words from runAsPrefix before the command; the started copy knows them by isRunAsStart, and
 * runAsAndExec reads them, changes its ids and becomes the command. The places of the words in
 * argv are all that links the two sides, so they must change together.
 */
#include "class_run_as.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "whole_line.h"

namespace upecho::check {
namespace {

constexpr char kRunAsWord[] = "--run-as-ids";

// "UID GID G1,G2,..." as three numbers and a list; false if it is not that.
bool readIds(const char* uidText, const char* gidText, const char* groupsText, uid_t& uid, gid_t& gid,
             std::vector<gid_t>& groups) {
  char* end = nullptr;
  uid = static_cast<uid_t>(std::strtoul(uidText, &end, 10));
  if (*end != '\0') return false;
  gid = static_cast<gid_t>(std::strtoul(gidText, &end, 10));
  if (*end != '\0') return false;
  for (const char* at = groupsText; *at != '\0'; at = *end == ',' ? end + 1 : end) {
    groups.push_back(static_cast<gid_t>(std::strtoul(at, &end, 10)));
    if (*end != ',' && *end != '\0') return false;
  }
  return true;
}

// Reads errno, so a caller whose failure did not set it has to do that first.
int failed(const std::string& what) {
  harness::writeWhole("echo_check: " + what + ": " + std::strerror(errno) + "\n");
  return 127;
}

}  // namespace

bool runAsPrefix(const std::string& user, std::vector<std::string>& prefix, std::string& problem) {
  passwd entry {};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    problem = "--run-as: no user named '" + user + "'";
    return false;
  }
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the list is too short, getgrouplist returns -1 and leaves the needed number in count, so
  // the next call has room. The resize after the loop cuts the list to what was found.
  while (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
  }
  groups.resize(static_cast<std::size_t>(count));
  std::string list;
  for (gid_t group : groups) list += (list.empty() ? "" : ",") + std::to_string(group);
  prefix = {"/proc/self/exe", kRunAsWord, std::to_string(entry.pw_uid), std::to_string(entry.pw_gid), list};
  return true;
}

// Six words are the least: program, marker, uid, gid, group list, and the command at argv[5].
bool isRunAsStart(int argc, char* argv[]) { return argc > 5 && std::strcmp(argv[1], kRunAsWord) == 0; }

int runAsAndExec(char* argv[]) {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  if (!readIds(argv[2], argv[3], argv[4], uid, gid, groups)) {
    errno = EINVAL;
    return failed("cannot read the ids to run as");
  }
  // Groups and group id go before the user id: once setuid has given root up, the process may no
  // longer change them.
  if (setgroups(groups.size(), groups.data()) != 0) return failed("cannot set the groups to run as");
  if (setgid(gid) != 0) return failed("cannot set the group id to run as");
  if (setuid(uid) != 0) return failed("cannot set the user id to run as");
  if (uid != 0 && setuid(0) == 0) {
    errno = EPERM;
    return failed("could take root back after dropping it");
  }
  execvp(argv[5], argv + 5);
  return failed(std::string("cannot start ") + argv[5]);
}

}  // namespace upecho::check
