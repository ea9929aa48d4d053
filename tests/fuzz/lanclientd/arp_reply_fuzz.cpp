// Any frame from the LAN's ARP socket: the reply reader stays inside the frame, and
// takes exactly the replies. Inputs starting with a 0 byte are the fields of a
// request; built, turned into a reply and read back, they must come out unchanged.
#include "observe/arp_probe.h"

#include <cstdlib>
#include <cstring>

namespace {

void round_trip(const uint8_t *data)
{
	const uint8_t *src_mac = data + 1, *dst_mac = data + 7;
	uint32_t src_ip, dst_ip;
	memcpy(&src_ip, data + 13, 4);
	memcpy(&dst_ip, data + 17, 4);
	uint8_t frame[ARP_FRAME_LEN];
	arp_request_build(frame, src_mac, src_ip, dst_mac, dst_ip);
	uint8_t mac[6];
	uint32_t ip;
	if (arp_reply_parse(frame, sizeof frame, mac, &ip))
		abort();  // a request is no reply
	frame[21] = 2;  // the opcode's low byte: reply
	if (!arp_reply_parse(frame, sizeof frame, mac, &ip) || memcmp(mac, src_mac, 6) != 0 || ip != src_ip)
		abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size >= 21 && data[0] == 0) {
		round_trip(data);
		return 0;
	}
	// An exact-size copy, so that any read past the end is caught.
	uint8_t *frame = static_cast<uint8_t *>(malloc(size ? size : 1));
	memcpy(frame, data, size);
	uint8_t mac[6];
	uint32_t ip;
	const bool reply = size >= ARP_FRAME_LEN && frame[20] == 0 && frame[21] == 2;
	if (arp_reply_parse(frame, size, mac, &ip) != reply)
		abort();
	if (reply && (memcmp(mac, frame + 22, 6) != 0 || memcmp(&ip, frame + 28, 4) != 0))
		abort();
	free(frame);
	return 0;
}
