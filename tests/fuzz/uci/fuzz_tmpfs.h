/*
 * A scratch directory for a fuzz target's files. The targets commit, and a
 * commit syncs its file and directory to disk on every input; on a tmpfs
 * that costs nothing. The tmpfs is mounted in a mount namespace of the
 * fuzzing thread's own, so that nothing outside sees it, and a fresh /tmp
 * there too: libuci reads the changes saved in /tmp/.uci whatever its save
 * directory, and the host's must not leak in. Where that is not allowed (not
 * root) the directory is made on disk as it is.
 */
#ifndef FUZZ_TMPFS_H
#define FUZZ_TMPFS_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <sched.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

static char fuzz_tmpfs_dir[400];

static void fuzz_tmpfs_remove(void)
{
	umount2(fuzz_tmpfs_dir, MNT_DETACH);
	rmdir(fuzz_tmpfs_dir);
}

/* Makes TMPDIR/<name>-XXXXXX, on a tmpfs when it can; aborts when it cannot make it at all. */
static const char *fuzz_tmpfs(const char *name)
{
	const char *tmp = getenv("TMPDIR");

	bool private_ns = unshare(CLONE_NEWNS) == 0 &&
			  mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0 &&
			  mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=1777") == 0;

	snprintf(fuzz_tmpfs_dir, sizeof(fuzz_tmpfs_dir), "%s/%s-XXXXXX", tmp && *tmp ? tmp : "/tmp",
		 name);
	if (!mkdtemp(fuzz_tmpfs_dir))
		abort();
	if (private_ns)
		mount("tmpfs", fuzz_tmpfs_dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0700");
	atexit(fuzz_tmpfs_remove);
	return fuzz_tmpfs_dir;
}

#endif
