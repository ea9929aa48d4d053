// Helpers for the libuci tests: a private config/save directory pair and a
// plain-text dump of a package tree that tests compare against.
#pragma once

#include <uci.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace uci_test {

inline std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream out;
	out << in.rdbuf();
	return out.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
}

inline bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

// "type name{opt='v' list=['a','b']}" per section, one per line; anonymous
// sections show as "type @name".
inline std::string dump(struct uci_package *p)
{
	std::string out;
	struct uci_element *se, *oe, *ie;

	uci_foreach_element(&p->sections, se) {
		struct uci_section *s = uci_to_section(se);
		out += s->type;
		out += s->anonymous ? " @" : " ";
		out += se->name;
		out += "{";
		bool first = true;
		uci_foreach_element(&s->options, oe) {
			struct uci_option *o = uci_to_option(oe);
			out += first ? "" : " ";
			first = false;
			out += oe->name;
			if (o->type == UCI_TYPE_STRING) {
				out += "='" + std::string(o->v.string) + "'";
				continue;
			}
			out += "=[";
			bool first_item = true;
			uci_foreach_element(&o->v.list, ie) {
				out += first_item ? "'" : ",'";
				first_item = false;
				out += std::string(ie->name) + "'";
			}
			out += "]";
		}
		out += "}\n";
	}
	return out;
}

// Writable copy of a tuple: uci_lookup_ptr cuts its argument up in place and
// the ptr keeps pointing into it.
struct Tuple {
	std::vector<char> buf;
	explicit Tuple(const std::string &s) : buf(s.begin(), s.end()) { buf.push_back('\0'); }
	char *str() { return buf.data(); }
};

// A context on fresh config and save directories under $TMPDIR.
class UciDirs : public ::testing::Test {
protected:
	std::string root, confdir, savedir;
	struct uci_context *ctx = nullptr;

	void SetUp() override
	{
		const char *tmp = getenv("TMPDIR");
		std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/uci-test-XXXXXX";
		std::vector<char> buf(templ.begin(), templ.end());
		buf.push_back('\0');
		ASSERT_NE(mkdtemp(buf.data()), nullptr);
		root = buf.data();
		confdir = root + "/config";
		savedir = root + "/save";
		ASSERT_EQ(mkdir(confdir.c_str(), 0755), 0);
		ctx = new_context();
	}

	void TearDown() override
	{
		uci_free_context(ctx);
		std::string cmd = "rm -rf '" + root + "'";
		if (system(cmd.c_str()) != 0)
			ADD_FAILURE() << "cannot remove " << root;
	}

	struct uci_context *new_context()
	{
		struct uci_context *c = uci_alloc_context();
		EXPECT_NE(c, nullptr);
		EXPECT_EQ(uci_set_confdir(c, confdir.c_str()), UCI_OK);
		EXPECT_EQ(uci_set_savedir(c, savedir.c_str()), UCI_OK);
		// the runtime overlay must not pick up anything from the host
		EXPECT_EQ(uci_set_conf2dir(c, (root + "/run").c_str()), UCI_OK);
		// nor the default delta directory, which stays on the search path
		struct uci_element *def = uci_list_to_element_(c->delta_path.next);
		EXPECT_STREQ(def->name, UCI_SAVEDIR);
		def->list.prev->next = def->list.next;
		def->list.next->prev = def->list.prev;
		free(def->name);
		free(def);
		return c;
	}

	std::string conf(const std::string &name) { return confdir + "/" + name; }
	std::string delta(const std::string &name) { return savedir + "/" + name; }

	// Loads name in a fresh context and returns its dump ("ERR n" on failure).
	std::string load_dump(const std::string &name)
	{
		struct uci_context *c = new_context();
		struct uci_package *p = nullptr;
		int ret = uci_load(c, name.c_str(), &p);
		std::string out = ret == UCI_OK ? dump(p) : "ERR " + std::to_string(ret);
		uci_free_context(c);
		return out;
	}

	struct uci_package *load(const std::string &name)
	{
		struct uci_package *p = nullptr;
		EXPECT_EQ(uci_load(ctx, name.c_str(), &p), UCI_OK);
		return p;
	}

	// lookup + set + save + commit, the way the daemon writes one option.
	int set_and_commit(const std::string &assignment)
	{
		Tuple t(assignment);
		struct uci_ptr ptr;
		int ret = uci_lookup_ptr(ctx, &ptr, t.str(), true);
		if (ret == UCI_OK)
			ret = uci_set(ctx, &ptr);
		if (ret == UCI_OK)
			ret = uci_save(ctx, ptr.p);
		if (ret == UCI_OK)
			ret = uci_commit(ctx, &ptr.p, false);
		return ret;
	}
};

inline std::string error_text(struct uci_context *ctx, const char *prefix)
{
	char *s = nullptr;
	uci_get_errorstr(ctx, &s, prefix);
	std::string out = s ? s : "(null)";
	free(s);
	return out;
}

} // namespace uci_test
