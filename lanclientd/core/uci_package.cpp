/*
 * Wraps a libuci context and at most one loaded package. If the context could not be allocated,
 * loads and commits return false and look-ups give nullptr, so callers need no separate check.
 */
#include "core/uci_package.h"

UciPackage::UciPackage() : ctx_(uci_alloc_context()) {}

UciPackage::~UciPackage()
{
	unload();
	if (ctx_)
		uci_free_context(ctx_);
}

void UciPackage::unload()
{
	if (ctx_ && pkg_)
		uci_unload(ctx_, pkg_);
	pkg_ = nullptr;
}

bool UciPackage::load(const char *confdir, const char *name, const char *error_prefix)
{
	if (!ctx_)
		return false;
	uci_set_confdir(ctx_, confdir);
	return reload(name, error_prefix);
}

bool UciPackage::reload(const char *name, const char *error_prefix)
{
	if (!ctx_)
		return false;
	// The old package goes first, so after a failed load none is held. Sections and option strings
	// taken from it are no longer valid.
	unload();
	if (uci_load(ctx_, name, &pkg_) != UCI_OK) {
		pkg_ = nullptr;
		uci_perror(ctx_, error_prefix);
		return false;
	}
	return true;
}

bool UciPackage::commit()
{
	// libuci may replace the package while committing, hence the pointer to pkg_; look sections up
	// again afterwards.
	return ctx_ && pkg_ && uci_commit(ctx_, &pkg_, false) == UCI_OK;
}

uci_section *UciPackage::section(const char *name) const
{
	return pkg_ ? uci_lookup_section(ctx_, pkg_, name) : nullptr;
}

const char *UciPackage::option(uci_section *s, const char *name) const
{
	return s ? uci_lookup_option_string(ctx_, s, name) : nullptr;
}
