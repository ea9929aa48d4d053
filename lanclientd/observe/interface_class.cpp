/*
 * Decides for each client whether it is wired or on which radio band, and whether it is a guest.
 * classify_clients follows the MAC through the hash to a port name and asks interface_classify
 * once per name, keeping the answer in interface_class_cache. That needs the forwarding hash and
 * port_table to be filled beforehand. The classification looks for the name in the wireless
 * configuration, then in hivenet, and takes it as wired when neither knows it.
 */
#include "observe/interface_class.h"

#include "core/client_table.h"
#include "core/text_copy.h"
#include "core/uci_package.h"

#include <cstdio>
#include <cstring>

InterfaceClassCache interface_class_cache;

namespace {

constexpr InterfaceClass WIRED = {WIRE_WIRED, GUEST_NO};
constexpr int PROFILE_VALUE_SIZE = 33;

bool starts_with(const char *text, const char *prefix)
{
	size_t n = strlen(prefix);
	// An empty prefix must not match: profile values that could not be read stay "", and would
	// otherwise fit every interface.
	return n > 0 && text && strncmp(text, prefix, n) == 0;
}

uint8_t radio_band_type(const UciPackage &wireless, uci_section *iface)
{
	const char *device = wireless.option(iface, "device");
	if (!device)
		return WIRE_UNKNOWN;
	const char *band = wireless.option(wireless.section(device), "band");
	if (!band)
		return WIRE_UNKNOWN;
	// The first character is enough for the 2 GHz band, while the others are compared whole so
	// that "5g" and "5g_2" stay apart.
	if (band[0] == '2')
		return WIRE_2G;
	if (strcmp(band, "5g") == 0)
		return WIRE_5G;
	if (strcmp(band, "5g_2") == 0)
		return WIRE_5G_2;
	if (strcmp(band, "6g") == 0)
		return WIRE_6G;
	return WIRE_UNKNOWN;
}

uint8_t iot_type(const char *section_name, const char *ifname, const char *profiledir)
{
	static const struct { const char *option; uint8_t type; } iot[] = {
		{"wireless_iot_ifname_2g", WIRE_IOT_2G},
		{"wireless_iot_ifname_5g", WIRE_IOT_5G},
		{"wireless_iot_ifname_5g_2", WIRE_IOT_5G_2},
	};
	for (const auto &i : iot) {
		char name[PROFILE_VALUE_SIZE] = "";
		profile_option_read("wireless", i.option, name, sizeof name, profiledir);
		// The profile value is a prefix and may fit either the section name or the interface name;
		// the first fitting row of the table wins.
		if (starts_with(section_name, name) || starts_with(ifname, name))
			return i.type;
	}
	return WIRE_UNKNOWN;
}

InterfaceClass classify_wireless_section(const UciPackage &wireless, uci_section *s, const char *ifname,
					 const char *profiledir)
{
	InterfaceClass cls = {WIRE_UNKNOWN, GUEST_NO};
	if (wireless.option(s, "guest")) {
		const char *enable = wireless.option(s, "enable");
		// The guest option alone is not enough: the section's enable value must also begin with
		// "on".
		cls.guest = enable && strncmp(enable, "on", 2) == 0 ? GUEST_YES : GUEST_NO;
	}
	if (wireless.option(s, "iot"))
		cls.wire_type = iot_type(s->e.name, ifname, profiledir);
	else
		cls.wire_type = radio_band_type(wireless, s);
	return cls;
}

InterfaceClass classify_mesh_section(const UciPackage &hivenet, uci_section *s, const char *ifname,
				     const char *profiledir)
{
	char if2g[PROFILE_VALUE_SIZE] = "", if5g[PROFILE_VALUE_SIZE] = "";
	char cfg2g[PROFILE_VALUE_SIZE] = "", cfg5g[PROFILE_VALUE_SIZE] = "";
	profile_option_read("wireless", "wireless_mesh_ifname_2g", if2g, sizeof if2g, profiledir);
	profile_option_read("wireless", "wireless_mesh_ifname_5g", if5g, sizeof if5g, profiledir);
	profile_option_read("wireless", "wireless_mesh_config_2g", cfg2g, sizeof cfg2g, profiledir);
	profile_option_read("wireless", "wireless_mesh_config_5g", cfg5g, sizeof cfg5g, profiledir);
	// Here the mere presence of the guest option makes the section a guest one, whatever its
	// value.
	InterfaceClass cls = {WIRE_UNKNOWN, hivenet.option(s, "guest") ? GUEST_YES : GUEST_NO};
	if (starts_with(ifname, if2g) || starts_with(ifname, cfg2g))
		cls.wire_type = WIRE_2G;
	else if (starts_with(ifname, if5g) || starts_with(ifname, cfg5g))
		cls.wire_type = WIRE_5G;
	return cls;
}

uci_section *section_with_ifname(const UciPackage &pkg, const char *ifname)
{
	uci_section *found = nullptr;
	pkg.for_each_section([&](uci_section *s) {
		const char *v = pkg.option(s, "ifname");
		if (v && strcmp(v, ifname) == 0)
			found = s;
		// Asks for further sections only while nothing was found.
		return found == nullptr;
	});
	return found;
}

}  // namespace

size_t profile_option_read(const char *section_type, const char *option, char *out, int size,
			   const char *profiledir)
{
	if (!section_type || !option || !out || size <= 0)
		return 0;
	UciPackage profile;
	if (!profile.load(profiledir, "profile", "load profile"))
		return 0;
	// uci_lookup_ptr splits this text in place and ptr keeps pointing into it, so it must be a
	// writable buffer that lives as long as ptr. The longest option used here,
	// wireless_iot_ifname_5g_2, makes a path of 45 characters.
	char path[50];
	snprintf(path, sizeof path, "profile.@%s[0].%s", section_type, option);
	uci_ptr ptr = {};
	// The last argument allows the extended "@type[index]" form. On this and every other failure
	// out is left untouched, which is why callers set it to "" first.
	if (uci_lookup_ptr(profile.context(), &ptr, path, true) != UCI_OK) {
		uci_perror(profile.context(), "lookup ptr");
		return 0;
	}
	if (!(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) || !ptr.o || ptr.o->type != UCI_TYPE_STRING || !ptr.o->v.string)
		return 0;
	copy_text(out, static_cast<size_t>(size), ptr.o->v.string);
	// The length is that of the stored value, so a result of size or more means that out holds a
	// shortened copy.
	return strlen(ptr.o->v.string);
}

InterfaceClass interface_classify(const char *ifname, const char *confdir, const char *profiledir)
{
	UciPackage pkg;
	if (!pkg.load(confdir, "wireless", "wireless"))
		return WIRED;
	if (uci_section *s = section_with_ifname(pkg, ifname))
		return classify_wireless_section(pkg, s, ifname, profiledir);
	// hivenet is consulted only when no wireless section carries the name, so a wireless match has
	// priority.
	if (!pkg.reload("hivenet", "hivenet"))
		return WIRED;
	if (uci_section *s = section_with_ifname(pkg, ifname))
		return classify_mesh_section(pkg, s, ifname, profiledir);
	return WIRED;
}

void classify_clients(FdbNode *const *heads)
{
	classify_clients(client_table, heads);
}

void classify_clients(ClientTable &table, FdbNode *const *heads)
{
	InterfaceClassCache &cache = interface_class_cache;
	for (ClientEntry *e = table.head; e; e = e->next) {
		const FdbNode *node = fdb_find(e->mac, heads);
		// A client without a forwarding record or a known port keeps the wire_type and guest it
		// already had.
		if (!node)
			continue;
		char port[IFNAME_FIELD];
		if (port_table_lookup(port, node->port_no, node->bridge) != 0)
			continue;
		const InterfaceClassRow *row = nullptr;
		for (int i = 0; i < cache.count && !row; i++)
			if (strncmp(cache.rows[i].ifname, port, IFNAME_FIELD) == 0)
				row = &cache.rows[i];
		if (!row) {
			// With a full cache, clients behind a new interface name are left as they are; names
			// already cached still work.
			if (cache.count >= INTERFACE_CLASS_MAX)
				continue;
			InterfaceClassRow &fresh = cache.rows[cache.count];
			memcpy(fresh.ifname, port, IFNAME_FIELD);
			// Configuration is read only for a name seen for the first time. Nothing in this
			// function drops a row, so a later change of the configuration does not alter a cached
			// class.
			fresh.cls = interface_classify(port);
			// Counted only once the row is complete.
			cache.count++;
			row = &fresh;
		}
		e->wire_type = row->cls.wire_type;
		e->guest = row->cls.guest;
	}
}
