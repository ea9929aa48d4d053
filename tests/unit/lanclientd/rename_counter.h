// Counts renames onto the history file in one directory: every commit of the
// file writes a temporary file and renames it over the old one. Used by the
// unit tests and the history benchmark.
#pragma once

#include "history_list_mgmt/history_file.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

class RenameCounter {
public:
	explicit RenameCounter(const char *dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
	{
		// The kernel merges an event into an identical one still unread; watching
		// the temporary files' moves too keeps renames onto the file apart.
		if (fd_ >= 0)
			inotify_add_watch(fd_, dir, IN_MOVED_TO | IN_MOVED_FROM);
	}
	~RenameCounter()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	// Renames onto the history file since the last call.
	int take()
	{
		int count = 0;
		alignas(inotify_event) char buf[4096];
		ssize_t n;
		while ((n = read(fd_, buf, sizeof buf)) > 0) {
			for (char *p = buf; p < buf + n;) {
				auto *ev = reinterpret_cast<inotify_event *>(p);
				if ((ev->mask & IN_MOVED_TO) && ev->len && strcmp(ev->name, HISTORY_PACKAGE) == 0)
					count++;
				p += sizeof *ev + ev->len;
			}
		}
		return count;
	}

private:
	int fd_;
};
