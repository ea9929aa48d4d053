// A throw-away configuration directory for tests of the uci readers.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

class ConfigDir {
public:
	ConfigDir()
	{
		const char *tmp = getenv("TMPDIR");
		std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lanclientd_uci_XXXXXX";
		path_ = pattern;
		// mkdtemp replaces the X's in place, so it needs the string's own writable buffer. On
		// failure the path is emptied, which keeps the destructor from running rm on a directory
		// never created.
		if (!mkdtemp(path_.data()))
			path_.clear();
	}
	~ConfigDir()
	{
		if (!path_.empty())
			std::system(("rm -rf '" + path_ + "'").c_str());
	}
	void write(const std::string &name, const std::string &text) const { std::ofstream(path_ + "/" + name) << text; }
	const char *path() const { return path_.c_str(); }

private:
	std::string path_;
};
