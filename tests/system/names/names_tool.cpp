// Drives the host-name code directly for the system tests and the benchmark:
//   names_tool nbns ADDR TIMEOUT_MS          one NetBIOS node status query
//   names_tool mdns LAN_IP ADDR TIMEOUT_MS   one mDNS reverse query from LAN_IP
//   names_tool lookup LAN_IP PERIOD_MS LIMIT_MS ADDR...
//       refresh-cycle style look-ups through the name cache and its workers,
//       every PERIOD_MS until every address has a name other than
//       "network device" or LIMIT_MS passed; one line per address:
//       "ADDR<TAB>NAME<TAB>MS" with the time the name first appeared.
// Names are printed as stored; exit status 0 when every query found a name.
#include "core/client_table.h"
#include "core/config_snapshot.h"
#include "names/name_cache.h"
#include "names/name_query.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void set_lan_ip(const char *ip)
{
	TableWriteLock hold;
	snprintf(lan_ipaddr, sizeof lan_ipaddr, "%s", ip);
}

int single(QueryFunction query, const char *addr, int timeout_ms)
{
	NameBuffer name;
	int len = query(addr, name, timeout_ms);
	if (len <= 0) {
		printf("0\n");
		return 1;
	}
	printf("%d\t%s\n", len, name.text());
	return 0;
}

int lookup(int period_ms, int limit_ms, char **addrs, int count)
{
	struct Client {
		const char *text;
		ClientEntry entry;
		long found_ms;
	};
	std::vector<Client> clients(static_cast<size_t>(count));
	for (int i = 0; i < count; i++) {
		Client &c = clients[static_cast<size_t>(i)];
		c.text = addrs[i];
		c.entry = ClientEntry{};
		c.found_ms = -1;
		if (inet_pton(AF_INET, addrs[i], &c.entry.ip) != 1) {
			fprintf(stderr, "names_tool: not an IPv4 address: %s\n", addrs[i]);
			return 2;
		}
		const uint8_t mac[6] = {0x02, 0x4e, 0x41, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
		memcpy(c.entry.mac, mac, 6);
	}
	query_methods_init();
	auto start = std::chrono::steady_clock::now();
	int missing = count;
	for (;;) {
		long now_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
							std::chrono::steady_clock::now() - start)
							.count());
		for (Client &c : clients) {
			if (c.found_ms >= 0)
				continue;
			memset(c.entry.hostname, 0, sizeof c.entry.hostname);
			int len = name_lookup(c.entry.ip, c.entry.mac, &c.entry);
			if (len > 0 && strcmp(c.entry.hostname, NAME_UNANSWERED) != 0) {
				c.found_ms = now_ms;
				missing--;
			}
		}
		if (missing == 0 || now_ms >= limit_ms)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
	}
	for (const Client &c : clients)
		printf("%s\t%s\t%ld\n", c.text, c.found_ms >= 0 ? c.entry.hostname : "", c.found_ms);
	return missing == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
	std::string mode = argc > 1 ? argv[1] : "";
	if (mode == "nbns" && argc == 4)
		return single(nbns_node_status_query, argv[2], atoi(argv[3]));
	if (mode == "mdns" && argc == 5) {
		set_lan_ip(argv[2]);
		return single(mdns_reverse_query, argv[3], atoi(argv[4]));
	}
	if (mode == "lookup" && argc >= 6) {
		set_lan_ip(argv[2]);
		return lookup(atoi(argv[3]), atoi(argv[4]), argv + 5, argc - 5);
	}
	fprintf(stderr, "usage: names_tool nbns ADDR TIMEOUT_MS | mdns LAN_IP ADDR TIMEOUT_MS |"
			" lookup LAN_IP PERIOD_MS LIMIT_MS ADDR...\n");
	return 2;
}
