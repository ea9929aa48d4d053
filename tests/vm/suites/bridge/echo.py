"""Echo servers for the bridge suite: each argument is proto:port with proto
tcp, tcp6, udp or udp6; a TCP connection gets back its first bytes, a UDP
datagram is sent back."""
import socket
import sys
import threading


def serve(address):
    proto, port = address.split(":")
    fam = socket.AF_INET6 if proto.endswith("6") else socket.AF_INET
    kind = socket.SOCK_STREAM if proto.startswith("tcp") else socket.SOCK_DGRAM
    s = socket.socket(fam, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if fam == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind(("::" if fam == socket.AF_INET6 else "0.0.0.0", int(port)))
    if kind == socket.SOCK_DGRAM:
        while True:
            data, peer = s.recvfrom(100)
            s.sendto(data, peer)
    s.listen(16)
    while True:
        c, _ = s.accept()
        c.settimeout(3)
        try:
            c.sendall(c.recv(100))
        except OSError:
            pass
        c.close()


for address in sys.argv[1:]:
    threading.Thread(target=serve, args=(address,), daemon=True).start()
threading.Event().wait()
