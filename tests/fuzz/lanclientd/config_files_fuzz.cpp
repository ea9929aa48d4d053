// Any texts as the router's configuration files that lanclientd reads: the uci
// packages network, sysmode, wireless, hivenet and dhcp of /etc/config, the
// profile of /etc/profile.d and the root crontab, written into a private tmpfs
// for the daemon's own loaders. What they make of them (LAN address and
// prefix, system mode, wireless interface names, lease file path, the class of
// every interface named, the profile values, whether the crontab mentions
// saveconfig) must be what the reading rules give, worked out here from the
// same texts parsed apart in memory.
//
// Input: the texts in that order, separated by NUL bytes; a text of the single
// byte 0x01, or one not given, stands for a file that is absent.
#include "core/config_snapshot.h"
#include "history_list_mgmt/saveconfig.h"
#include "observe/interface_class.h"
#include "observe/leases.h"
#include "../scratch_dir.h"

#include <arpa/inet.h>
#include <uci.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum File { NETWORK, SYSMODE, WIRELESS, HIVENET, DHCP, PROFILE, CRONTAB, FILES };
const char *const kPaths[FILES] = {"etc/network", "etc/sysmode", "etc/wireless", "etc/hivenet",
				   "etc/dhcp", "profile.d/profile", "crontab"};
const char *const kPackages[FILES] = {"network", "sysmode", "wireless", "hivenet", "dhcp", "profile", nullptr};

struct Texts {
	std::string text[FILES];
	bool present[FILES];
} texts;

void split(const uint8_t *data, size_t size)
{
	texts = Texts{};
	size_t start = 0;
	for (int f = 0; f < FILES && start <= size; f++) {
		const auto *nul = static_cast<const uint8_t *>(memchr(data + start, 0, size - start));
		const size_t end = nul ? size_t(nul - data) : size;
		texts.text[f].assign(reinterpret_cast<const char *>(data + start), end - start);
		texts.present[f] = texts.text[f] != "\x01";
		start = end + 1;
	}
}

// A package parsed apart from the daemon's loader, from the text in memory.
class Parsed {
public:
	explicit Parsed(File f) : ctx_(uci_alloc_context())
	{
		if (!ctx_ || !texts.present[f])
			return;
		const std::string &t = texts.text[f];
		FILE *in = t.empty() ? fmemopen(const_cast<char *>("\n"), 1, "r")
				     : fmemopen(const_cast<char *>(t.data()), t.size(), "r");
		if (in && uci_import(ctx_, in, kPackages[f], &pkg_, true) != UCI_OK)
			pkg_ = nullptr;
		if (in)
			fclose(in);
	}
	~Parsed() { uci_free_context(ctx_); }
	Parsed(const Parsed &) = delete;
	Parsed &operator=(const Parsed &) = delete;

	bool loaded() const { return pkg_ != nullptr; }
	std::vector<uci_section *> sections() const
	{
		std::vector<uci_section *> out;
		uci_element *e;
		if (pkg_)
			uci_foreach_element(&pkg_->sections, e) out.push_back(uci_to_section(e));
		return out;
	}
	uci_section *section(const char *name) const { return pkg_ ? uci_lookup_section(ctx_, pkg_, name) : nullptr; }
	// A string option's value (a list is no value), or nullptr.
	const char *option(uci_section *s, const char *name) const
	{
		if (!s)
			return nullptr;
		uci_option *o = uci_lookup_option(ctx_, s, name);
		return o && o->type == UCI_TYPE_STRING ? o->v.string : nullptr;
	}

private:
	uci_context *ctx_;
	uci_package *pkg_ = nullptr;
};

std::string cut(const char *text, size_t field)
{
	return std::string(text).substr(0, field - 1);
}

// The prefix of a netmask written as four plain numbers, or -2 when the text is
// not of that form (the loader may read more forms), -1 without a set bit.
int plain_mask_prefix(const char *text)
{
	uint64_t part[4];
	const char *p = text;
	for (int i = 0; i < 4; i++) {
		if (i && *p++ != '.')
			return -2;
		int digits = 0;
		part[i] = 0;
		for (; *p >= '0' && *p <= '9' && digits < 10; p++, digits++)
			part[i] = part[i] * 10 + static_cast<unsigned>(*p - '0');
		if (digits == 0 || digits > 9 || (*p >= '0' && *p <= '9'))
			return -2;
	}
	const uint32_t m = static_cast<uint32_t>((part[0] << 24) + (part[1] << 16) + (part[2] << 8) + part[3]);
	for (int bit = 0; bit < 32; bit++)
		if (m >> bit & 1)
			return 32 - bit;
	return -1;
}

// A dotted quad's value: the digits of each dot-separated piece make an octet
// (nothing else counts, nothing is checked), the octets fold in base 256.
uint32_t text_value(const std::string &text)
{
	uint32_t result = 0, octet = 0;
	size_t start = 0;
	for (;;) {
		const size_t dot = text.find('.', start);
		octet = 0;
		for (size_t i = start; i < (dot == std::string::npos ? text.size() : dot); i++)
			if (text[i] >= '0' && text[i] <= '9')
				octet = octet * 10 + static_cast<uint32_t>(text[i] - '0');
		result = result * 256 + octet;
		if (dot == std::string::npos)
			return result;
		start = dot + 1;
	}
}

void check_snapshot(const std::string &confdir)
{
	strcpy(lan_ipaddr, "old");
	lan_prefix_len = 7;
	load_lan_address(confdir.c_str());
	std::string want_ip = "old";
	int want_prefix = 7;
	Parsed network(NETWORK);
	uci_section *lan = network.section("lan");
	if (const char *ip = network.option(lan, "ipaddr"))
		want_ip = cut(ip, LAN_IPADDR_SIZE);
	if (const char *mask = network.option(lan, "netmask")) {
		const int plain = plain_mask_prefix(mask);
		const int got = netmask_prefix_len(mask);
		if (plain != -2 && got != plain)
			abort();
		if (got != -1 && (got < 1 || got > 32))
			abort();
		if (got > 0)
			want_prefix = got;
	}
	if (want_ip != lan_ipaddr || lan_prefix_len != want_prefix)
		abort();
	if (ipv4_text_value(lan_ipaddr) != text_value(lan_ipaddr))
		abort();

	strcpy(sys_mode, "kept");
	load_sys_mode(confdir.c_str());
	Parsed sysmode(SYSMODE);
	const char *mode = sysmode.option(sysmode.section("sysmode"), "mode");
	if ((mode ? cut(mode, SYS_MODE_SIZE) : std::string("kept")) != sys_mode)
		abort();

	strcpy(wireless_ifnames.names[0], "stale");
	wireless_ifnames.count = 1;
	load_wireless_ifnames(confdir.c_str());
	std::vector<std::string> names;
	Parsed wireless(WIRELESS), hivenet(HIVENET);
	for (const Parsed *pkg : {&wireless, &hivenet}) {
		if (!wireless.loaded())
			break;
		for (uci_section *s : pkg->sections()) {
			const char *n = pkg->option(s, "ifname");
			if (n && strlen(n) <= WIRELESS_IFNAME_MAX_LEN && names.size() < WIRELESS_IFNAME_MAX)
				names.push_back(n);
		}
	}
	if (wireless_ifnames.count != static_cast<int>(names.size()))
		abort();
	for (size_t i = 0; i < names.size(); i++)
		if (names[i] != wireless_ifnames.names[i])
			abort();

	strcpy(lease_file_path, "stale");
	load_lease_file_path(confdir.c_str());
	std::string path;
	Parsed dhcp(DHCP);
	for (uci_section *s : dhcp.sections())
		if (const char *v = dhcp.option(s, "leasefile"))
			path = cut(v, LEASE_PATH_SIZE);
	if (path != lease_file_path)
		abort();
}

// profile.@wireless[0].<option> from the texts; false when there is none.
bool profile_lookup(const char *option, std::string *value)
{
	Parsed profile(PROFILE);
	for (uci_section *s : profile.sections())
		if (strcmp(s->type, "wireless") == 0) {
			const char *v = profile.option(s, option);
			if (v)
				*value = v;
			return v != nullptr;
		}
	return false;
}

std::string profile_value(const char *option)
{
	std::string v;
	profile_lookup(option, &v);
	return v;
}

void check_profile(const std::string &profiledir)
{
	static const char *const options[] = {"wireless_iot_ifname_2g", "wireless_mesh_config_5g", "missing"};
	for (const char *option : options) {
		std::string want;
		const bool found = profile_lookup(option, &want);
		for (int size : {33, 4, 1, 0, -1}) {
			char out[40];
			memset(out, 'z', sizeof out);
			const size_t len = profile_option_read("wireless", option, out, size, profiledir.c_str());
			// nothing to copy: out is left alone
			if (size <= 0 || !found) {
				if (len != 0 || out[0] != 'z')
					abort();
				continue;
			}
			const size_t copied = std::min(want.size(), size_t(size) - 1);
			if (len != want.size() || memchr(out, 0, size_t(size)) != out + copied ||
			    want.compare(0, copied, out) != 0 || out[size] != 'z')
				abort();
		}
	}
	char out[8];
	if (profile_option_read(nullptr, "x", out, 8, profiledir.c_str()) != 0 ||
	    profile_option_read("wireless", nullptr, out, 8, profiledir.c_str()) != 0 ||
	    profile_option_read("wireless", "x", nullptr, 8, profiledir.c_str()) != 0)
		abort();
}

bool starts_with(const std::string &text, const std::string &prefix)
{
	return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

// The class of an interface name by the classification rules.
InterfaceClass classify(const std::string &ifname)
{
	const InterfaceClass wired = {WIRE_WIRED, GUEST_NO};
	auto profile = [](const char *option) { return cut(profile_value(option).c_str(), 33); };
	Parsed wireless(WIRELESS);
	if (!wireless.loaded())
		return wired;
	for (uci_section *s : wireless.sections()) {
		const char *n = wireless.option(s, "ifname");
		if (!n || ifname != n)
			continue;
		InterfaceClass c = {WIRE_UNKNOWN, GUEST_NO};
		if (wireless.option(s, "guest")) {
			const char *enable = wireless.option(s, "enable");
			c.guest = enable && strncmp(enable, "on", 2) == 0 ? GUEST_YES : GUEST_NO;
		}
		if (wireless.option(s, "iot")) {
			const struct { const char *option; uint8_t type; } iot[] = {
				{"wireless_iot_ifname_2g", WIRE_IOT_2G},
				{"wireless_iot_ifname_5g", WIRE_IOT_5G},
				{"wireless_iot_ifname_5g_2", WIRE_IOT_5G_2},
			};
			for (const auto &i : iot) {
				const std::string v = profile(i.option);
				if (starts_with(s->e.name, v) || starts_with(ifname, v)) {
					c.wire_type = i.type;
					break;
				}
			}
			return c;
		}
		const char *device = wireless.option(s, "device");
		const char *band = device ? wireless.option(wireless.section(device), "band") : nullptr;
		if (band && band[0] == '2')
			c.wire_type = WIRE_2G;
		else if (band && strcmp(band, "5g") == 0)
			c.wire_type = WIRE_5G;
		else if (band && strcmp(band, "5g_2") == 0)
			c.wire_type = WIRE_5G_2;
		else if (band && strcmp(band, "6g") == 0)
			c.wire_type = WIRE_6G;
		return c;
	}
	Parsed hivenet(HIVENET);
	if (!hivenet.loaded())
		return wired;
	for (uci_section *s : hivenet.sections()) {
		const char *n = hivenet.option(s, "ifname");
		if (!n || ifname != n)
			continue;
		InterfaceClass c = {WIRE_UNKNOWN, hivenet.option(s, "guest") ? GUEST_YES : GUEST_NO};
		if (starts_with(ifname, profile("wireless_mesh_ifname_2g")) ||
		    starts_with(ifname, profile("wireless_mesh_config_2g")))
			c.wire_type = WIRE_2G;
		else if (starts_with(ifname, profile("wireless_mesh_ifname_5g")) ||
			 starts_with(ifname, profile("wireless_mesh_config_5g")))
			c.wire_type = WIRE_5G;
		return c;
	}
	return wired;
}

void check_classes(const std::string &confdir, const std::string &profiledir)
{
	// the first names the packages give, and one no section names
	std::vector<std::string> names;
	for (File f : {WIRELESS, HIVENET}) {
		Parsed pkg(f);
		for (uci_section *s : pkg.sections()) {
			const char *n = pkg.option(s, "ifname");
			if (n && names.size() < 3 && strlen(n) < IFNAME_FIELD)
				names.push_back(n);
		}
	}
	names.push_back("eth0");
	for (const std::string &name : names) {
		const InterfaceClass want = classify(name);
		const InterfaceClass got = interface_classify(name.c_str(), confdir.c_str(), profiledir.c_str());
		if (got.wire_type != want.wire_type || got.guest != want.guest)
			abort();
	}
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	const std::string &dir = scratch_dir();
	mkdir((dir + "/etc").c_str(), 0700);
	mkdir((dir + "/profile.d").c_str(), 0700);
	// uci prints every load failure after its prefix, on standard error: once per
	// kind of failure, as the daemon folds them.
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	split(data, size);
	const std::string &dir = scratch_dir();
	for (int f = 0; f < FILES; f++) {
		const std::string path = dir + "/" + kPaths[f];
		if (!texts.present[f])
			unlink(path.c_str());
		else if (!scratch_write(kPaths[f], texts.text[f].data(), texts.text[f].size()))
			abort();
	}
	const std::string confdir = dir + "/etc", profiledir = dir + "/profile.d";
	check_snapshot(confdir);
	check_profile(profiledir);
	check_classes(confdir, profiledir);
	const std::string &cron = texts.text[CRONTAB];
	const bool mentions = texts.present[CRONTAB] && cron.find("saveconfig") != std::string::npos;
	if (crontab_mentions_saveconfig((dir + "/crontab").c_str()) != mentions)
		abort();
	return 0;
}
