// A scratch directory for the targets that feed a daemon's own file code with
// files it opens by name (directories of uci packages, a sysfs tree, a file that
// is replaced by a rename). It lies under $TMPDIR (the build tree's tmp in make
// test) and, where the process may have a mount namespace of its own, is a
// private tmpfs: nothing the target writes reaches a disk, and an fsync is free.
// Elsewhere it stays an ordinary directory (said once on standard error). It is
// removed, with all it holds, when the process exits.
//
// Call scratch_dir() first from LLVMFuzzerInitialize: a mount namespace can only
// be had while the process has a single thread.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace scratch_detail {

inline bool write_text(const char *path, const std::string &text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

// A mount namespace of this process alone: as root directly, otherwise inside a
// user namespace that maps this user to root.
inline bool private_mounts()
{
	if (unshare(CLONE_NEWNS) != 0) {
		const uid_t uid = getuid();
		const gid_t gid = getgid();
		if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
			return false;
		write_text("/proc/self/setgroups", "deny");
		if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
		    !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
			return false;
	}
	return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The path, kept in a plain array: it is used at exit, after static strings are gone.
inline char path[4096];

inline int remove_one(const char *p, const struct stat *, int, struct FTW *)
{
	return remove(p);
}

inline void remove_tree()
{
	umount2(path, MNT_DETACH);
	if (nftw(path, remove_one, 16, FTW_DEPTH | FTW_PHYS) != 0)
		fprintf(stderr, "scratch: %s not removed\n", path);
}

}  // namespace scratch_detail

inline const std::string &scratch_dir()
{
	static const std::string dir = [] {
		const char *tmp = getenv("TMPDIR");
		std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-scratch." + std::to_string(getpid());
		if (d.size() >= sizeof scratch_detail::path || mkdir(d.c_str(), 0700) != 0)
			abort();
		memcpy(scratch_detail::path, d.c_str(), d.size() + 1);
		if (!scratch_detail::private_mounts() ||
		    mount("tmpfs", d.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0700") != 0)
			fprintf(stderr, "scratch: no private tmpfs here, %s is on the disk\n", d.c_str());
		atexit(scratch_detail::remove_tree);
		return d;
	}();
	return dir;
}

// Writes a file of the scratch directory (path relative to it); false on failure.
inline bool scratch_write(const std::string &path, const void *data, size_t size)
{
	const std::string full = scratch_dir() + "/" + path;
	int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
	close(fd);
	return ok;
}
