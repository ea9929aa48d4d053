// Runs lanclientd's refresh cycle on the LAN of the namespace it is started in and
// prints, after a warm-up, one JSON line per cycle: wall time, the whole process's
// CPU time (name workers and the probe sender included) and the CPU time of the
// thread that ran the cycle.
// Usage: refresh_cycle_bench <lan address> <prefix length> <lease file> <cycles>
#include "core/client_table.h"
#include "core/config_snapshot.h"
#include "core/refresh_cycle.h"
#include "core/text_copy.h"
#include "names/query_method.h"
#include "observe/leases.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

static double seconds(clockid_t clock)
{
	struct timespec ts;
	clock_gettime(clock, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: %s <lan address> <prefix length> <lease file> <cycles>\n", argv[0]);
		return 2;
	}
	copy_text(lan_ipaddr, sizeof lan_ipaddr, argv[1]);
	lan_prefix_len = atoi(argv[2]);
	copy_text(lease_file_path, sizeof lease_file_path, argv[3]);
	int cycles = atoi(argv[4]);
	client_table_init();
	query_methods_init();
	int warm = refresh_cycle();  // classifies the ports and fills the slots
	printf("{\"warmup_clients\": %d}\n", warm);
	for (int i = 0; i < cycles; i++) {
		double w0 = seconds(CLOCK_MONOTONIC), c0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
		double t0 = seconds(CLOCK_THREAD_CPUTIME_ID);
		int n = refresh_cycle();
		double t1 = seconds(CLOCK_THREAD_CPUTIME_ID);
		double w1 = seconds(CLOCK_MONOTONIC), c1 = seconds(CLOCK_PROCESS_CPUTIME_ID);
		printf("{\"clients\": %d, \"wall_ms\": %.3f, \"cpu_ms\": %.3f, \"thread_cpu_ms\": %.3f}\n", n,
		       (w1 - w0) * 1e3, (c1 - c0) * 1e3, (t1 - t0) * 1e3);
		fflush(stdout);
	}
	return 0;
}
