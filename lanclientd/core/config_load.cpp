// The uci side of the configuration snapshot.
#include "core/config_snapshot.h"

#include "core/text_copy.h"
#include "core/uci_package.h"

#include <cstdio>
#include <cstring>

// Takes the address and netmask from the lan section of network. A missing package, section or
// option leaves the value held so far in place.
void load_lan_address(const char *confdir)
{
	UciPackage network;
	if (!network.load(confdir, "network", "network"))
		return;
	uci_section *lan = network.section("lan");
	if (!lan)
		return;
	if (const char *ip = network.option(lan, "ipaddr")) {
		memset(lan_ipaddr, 0, sizeof lan_ipaddr);
		copy_text(lan_ipaddr, sizeof lan_ipaddr, ip);
	}
	// An absent or unreadable netmask gives -1, which keeps the prefix held so far.
	int prefix = netmask_prefix_len(network.option(lan, "netmask"));
	if (prefix > 0)
		lan_prefix_len = prefix;
}

void load_sys_mode(const char *confdir)
{
	UciPackage sysmode;
	if (!sysmode.load(confdir, "sysmode", "sysmode"))
		return;
	if (const char *mode = sysmode.option(sysmode.section("sysmode"), "mode"))
		copy_text(sys_mode, sizeof sys_mode, mode);
}

static void append_ifnames(const UciPackage &pkg)
{
	pkg.for_each_section([&](uci_section *s) {
		const char *name = pkg.option(s, "ifname");
		// A name over 18 characters is skipped whole, as a cut one would not match its interface;
		// names beyond the fiftieth are dropped.
		if (name && strlen(name) <= WIRELESS_IFNAME_MAX_LEN && wireless_ifnames.count < WIRELESS_IFNAME_MAX)
			copy_text(wireless_ifnames.names[wireless_ifnames.count++], WIRELESS_IFNAME_SIZE, name);
		return true;
	});
}

void load_wireless_ifnames(const char *confdir)
{
	// Emptied first, so a failed load leaves no names. hivenet is read only once wireless has
	// loaded.
	wireless_ifnames = WirelessIfnameList{};
	UciPackage pkg;
	if (!pkg.load(confdir, "wireless", "wireless"))
		return;
	append_ifnames(pkg);
	if (pkg.reload("hivenet", "hivenet"))
		append_ifnames(pkg);
}
