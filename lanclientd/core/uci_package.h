// One uci package loaded from a configuration directory, unloaded and freed with
// its context when it goes out of scope. Load failures are printed by libuci after
// the given prefix.
#pragma once

#include <uci.h>

#include <cstddef>

class UciPackage {
public:
	UciPackage();
	~UciPackage();
	UciPackage(const UciPackage &) = delete;
	UciPackage &operator=(const UciPackage &) = delete;

	// Loads the package into this object's context; false (error printed) on failure.
	// Only a package of /etc/config takes uci's pending changes (its save directory
	// and runtime overlay); one of another directory is its file alone.
	bool load(const char *confdir, const char *name, const char *error_prefix);
	// Loads another package into the same context, replacing the first one.
	bool reload(const char *name, const char *error_prefix);
	// Parses a package from text already read (the caller chose how to read the
	// file); false (error printed) when it does not parse.
	bool import_text(const char *name, const char *text, size_t len, const char *error_prefix);
	// Writes the changes made to the loaded package into its file, which libuci
	// replaces by a rename; false when that failed.
	bool commit();

	uci_context *context() const { return ctx_; }
	uci_package *package() const { return pkg_; }
	uci_section *section(const char *name) const;
	// String value of an option, or nullptr.
	const char *option(uci_section *s, const char *name) const;

	template <typename Visit>
	void for_each_section(Visit &&visit) const
	{
		if (!pkg_)
			return;
		uci_element *e;
		uci_foreach_element(&pkg_->sections, e) {
			if (!visit(uci_to_section(e)))
				break;
		}
	}

private:
	void unload();
	uci_context *ctx_ = nullptr;
	uci_package *pkg_ = nullptr;
};
