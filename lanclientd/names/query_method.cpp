#include "names/query_method.h"
#include "names/name_query.h"

#include <initializer_list>

QueryMethod query_methods;

namespace {

QueryMethod nbns_method;
QueryMethod mdns_method;

}  // namespace

void query_methods_init()
{
	nbns_method = {QUERY_METHOD_NBNS, 500, nbns_node_status_query, nullptr, nullptr, &nbns_node_status_halves};
	mdns_method = {QUERY_METHOD_MDNS, 500, mdns_reverse_query, nullptr, nullptr, &mdns_reverse_halves};
	query_methods = {0, 0, nullptr, nullptr, &nbns_method, nullptr};
	nbns_method.next = &mdns_method;
}

int query_method_run(const char *addr_text, NameBuffer &name, const QueryMethod *method)
{
	if (!method)
		return 0;
	for (int attempt = 1; attempt <= 2; attempt++) {
		// With a base of 500 ms the attempts wait 500 and then 1000 ms.
		int timeout_ms = method->base_timeout_ms * attempt;
		for (QueryFunction query : {method->primary, method->secondary}) {
			if (!query)
				continue;
			int result = query(addr_text, name, timeout_ms);
			if (result != 0)
				return result;
		}
	}
	return 0;
}
