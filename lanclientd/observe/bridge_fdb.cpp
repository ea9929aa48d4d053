#include "observe/bridge_fdb.h"

#include "core/diag.h"
#include "core/text_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int INDEX_ARRAY = 1024;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
	// Longer messages are cut to 255 characters by vsnprintf.
	char line[256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(line, sizeof line, fmt, ap);
	va_end(ap);
	if (n > 0)
		diag_write(line);
}

void copy_name(char dst[IFNAME_FIELD], const char *src)
{
	copy_text(dst, IFNAME_FIELD, src);
}

// Directory entries in alphabetical order, the dot entries left out.
class SortedDir {
public:
	// A failed scandir leaves n_ at -1 and list_ null, so size() gives 0, the destructor frees
	// nothing, and ok() is what tells a missing directory from an empty one.
	explicit SortedDir(const char *path) { n_ = scandir(path, &list_, skip_dots, alphasort); }
	~SortedDir()
	{
		for (int i = 0; i < n_; i++)
			free(list_[i]);
		free(list_);
	}
	// The object owns the scandir memory; a copy would free it twice.
	SortedDir(const SortedDir &) = delete;
	SortedDir &operator=(const SortedDir &) = delete;
	bool ok() const { return n_ >= 0; }
	int size() const { return n_ < 0 ? 0 : n_; }
	const char *operator[](int i) const { return list_[i]->d_name; }

private:
	static int skip_dots(const struct dirent *d) { return d->d_name[0] != '.'; }
	struct dirent **list_ = nullptr;
	int n_ = -1;
};

bool is_directory(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int dev_private(const NetSystem &sys, int sock, const char *bridge, unsigned long *args)
{
	struct ifreq ifr = {};
	copy_name(ifr.ifr_name, bridge);
	ifr.ifr_data = reinterpret_cast<char *>(args);
	return sys.request(sock, SIOCDEVPRIVATE, &ifr);
}

int list_bridges(const NetSystem &sys, int sock)
{
	int found = 0;
	SortedDir dir(sys.sys_net);
	for (int i = 0; i < dir.size() && found < BRIDGE_MAX; i++) {
		char path[300];
		snprintf(path, sizeof path, "%s/%s/bridge", sys.sys_net, dir[i]);
		if (is_directory(path))
			copy_name(bridge_list.rows[found++].name, dir[i]);
	}
	if (found > 0)
		return found;

	int indices[INDEX_ARRAY] = {};
	unsigned long args[3] = {BRCTL_GET_BRIDGES, reinterpret_cast<unsigned long>(indices), INDEX_ARRAY};
	int n = sys.request(sock, SIOCGIFBR, args);
	if (n < 0) {
		int err = errno;
		say("Get bridge indices failed: %s\n", strerror(err));
		return -err;
	}
	for (int i = 0; i < n && i < INDEX_ARRAY && found < BRIDGE_MAX; i++) {
		char name[IF_NAMESIZE];
		if (!sys.index_name(static_cast<unsigned>(indices[i]), name)) {
			int err = errno;
			say("get find name for ifindex %d\n", indices[i]);
			return -err;
		}
		copy_name(bridge_list.rows[found++].name, name);
	}
	return found;
}

// One chunk of at most 64 records at a record offset: count, or -1 with errno set.
int read_fdb_chunk(const NetSystem &sys, int sock, const char *bridge, FdbEntry *out, unsigned long offset)
{
	char path[300];
	snprintf(path, sizeof path, "%s/%s/brforward", sys.sys_net, bridge);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		ssize_t n = pread(fd, out, FDB_CHUNK * sizeof(FdbEntry), static_cast<off_t>(offset * sizeof(FdbEntry)));
		int err = errno;
		close(fd);
		errno = err;
		return n < 0 ? -1 : static_cast<int>(static_cast<size_t>(n) / sizeof(FdbEntry));
	}
	unsigned long args[4] = {BRCTL_GET_FDB_ENTRIES, reinterpret_cast<unsigned long>(out), FDB_CHUNK, offset};
	int n = -1;
	for (int attempt = 0; attempt < 10; attempt++) {
		n = dev_private(sys, sock, bridge, args);
		if (n >= 0 || errno != EAGAIN)
			break;
		sched_yield();
	}
	return n;
}

int read_bridge_fdb(const NetSystem &sys, int sock, const char *bridge, HeapArray<FdbEntry> &scratch)
{
	if (scratch.data())
		memset(scratch.data(), 0, scratch.capacity() * sizeof(FdbEntry));
	size_t offset = 0;
	for (;;) {
		if (!scratch.resize(offset + FDB_CHUNK)) {
			say("Out of memory\n");
			return -1;
		}
		int n = read_fdb_chunk(sys, sock, bridge, scratch.data() + offset, offset);
		if (n == 0)
			return static_cast<int>(offset);
		if (n < 0) {
			say("read of forward table failed: %s\n", strerror(errno));
			return -1;
		}
		offset += static_cast<size_t>(n);
	}
}

// Port number from brport/port_no: decimal, octal or hexadecimal; 0 when the file
// is missing, -1 when the port has no brport directory or the text is not a number.
int read_port_no(const NetSystem &sys, const char *port)
{
	char path[300];
	snprintf(path, sizeof path, "%s/%s/brport", sys.sys_net, port);
	if (!is_directory(path)) {
		say("fail to open path %s", path);
		return -1;
	}
	snprintf(path, sizeof path, "%s/%s/brport/port_no", sys.sys_net, port);
	FILE *f = fopen(path, "re");
	if (!f)
		return 0;
	char text[32] = {};
	bool got = fgets(text, sizeof text, f) != nullptr;
	fclose(f);
	char *end = nullptr;
	long v = got ? strtol(text, &end, 0) : 0;
	if (!got || end == text)
		return -1;
	return static_cast<int>(v);
}

void fill_port(int row, const char *bridge, int port_no, const char *ifname)
{
	PortRow &r = port_table.rows[row];
	copy_name(r.bridge, bridge);
	// Forwarding records carry the low byte of the port number in port_no, and port_table_lookup
	// compares against that byte.
	r.port_no = static_cast<uint8_t>(port_no & 0xff);
	copy_name(r.ifname, ifname);
}

int list_ports(const NetSystem &sys, int sock, const char *bridge, int used)
{
	char path[300];
	snprintf(path, sizeof path, "%s/%s/brif", sys.sys_net, bridge);
	SortedDir dir(path);
	if (dir.ok()) {
		for (int i = 0; i < dir.size(); i++) {
			if (used >= PORT_MAX) {
				printf("Error: count2(%d) >= PORTNUM(%d)", used, PORT_MAX);
				fflush(stdout);
				break;
			}
			fill_port(used++, bridge, read_port_no(sys, dir[i]), dir[i]);
		}
		return used;
	}

	int ifindices[INDEX_ARRAY] = {};
	unsigned long args[4] = {BRCTL_GET_PORT_LIST, reinterpret_cast<unsigned long>(ifindices), INDEX_ARRAY, 0};
	if (dev_private(sys, sock, bridge, args) < 0) {
		int err = errno;
		say("list ports for bridge:'%s' failed: %s\n", bridge, strerror(err));
		return -err;
	}
	for (int i = 0; i < INDEX_ARRAY && used < PORT_MAX; i++) {
		if (!ifindices[i])
			continue;
		char name[IF_NAMESIZE];
		if (!sys.index_name(static_cast<unsigned>(ifindices[i]), name)) {
			say("can't find name for ifindex:%d\n", ifindices[i]);
			continue;
		}
		fill_port(used++, bridge, i, name);
	}
	return used;
}

}  // namespace

int bridge_fdb_read_all(HeapArray<FdbEntry> &records, const NetSystem &sys)
{
	int sock = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (sock < 0) {
		say("br_init fail: %s\n", strerror(errno));
		return -1;
	}
	port_table = PortTable{};
	bridge_list = BridgeList{};
	int bridges = list_bridges(sys, sock);
	if (bridges < 0) {
		say("lanclientd: obtain bridge failed\n");
		close(sock);
		return -1;
	}
	HeapArray<FdbEntry> scratch;
	size_t total = 0;
	int ports_used = 0;
	for (int b = 0; b < bridges; b++) {
		BridgeRow &row = bridge_list.rows[b];
		int n = read_bridge_fdb(sys, sock, row.name, scratch);
		if (n < 0)
			continue;
		row.count = static_cast<uint32_t>(n);
		if (records.capacity() < total + static_cast<size_t>(n) && !records.resize(total + static_cast<size_t>(n))) {
			say("Out of memory\n");
			close(sock);
			return -1;
		}
		if (n > 0)
			memcpy(records.data() + total, scratch.data(), static_cast<size_t>(n) * sizeof(FdbEntry));
		total += static_cast<size_t>(n);
		int used = list_ports(sys, sock, row.name, ports_used);
		if (used >= 0)
			ports_used = used;
	}
	close(sock);
	return static_cast<int>(total);
}
