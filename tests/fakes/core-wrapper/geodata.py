#!/usr/bin/python3
"""Writes small geoip.dat and geosite.dat files for the test world's core.

    geodata.py DIR [CODE=CIDR[,CIDR...]]...

The files are v2ray's protobuf lists (GeoIPList, GeoSiteList). geoip.dat has
"PRIVATE" (the private, loopback and link-local ranges) plus one entry per
argument, so a profile's rule "geoip:ru" means the world's own Russian
addresses; geosite.dat has "PRIVATE" (localhost and the local suffixes). A
profile naming any other code is refused by the core at start, as the real
files would refuse an unknown one.
"""
import ipaddress
import os
import sys

PRIVATE_IP = ["10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
              "192.168.0.0/16", "::1/128", "fc00::/7", "fe80::/10"]
PRIVATE_SITES = [(3, "localhost"), (2, "local"), (2, "localhost"), (2, "lan"), (2, "internal")]


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(num, payload):
    """A length-delimited field."""
    return varint(num << 3 | 2) + varint(len(payload)) + payload


def field_int(num, value):
    return varint(num << 3) + varint(value)


def geoip(code, cidrs):
    body = field(1, code.upper().encode())
    for c in cidrs:
        net = ipaddress.ip_network(c, strict=False)
        body += field(2, field(1, net.network_address.packed) + field_int(2, net.prefixlen))
    return field(1, body)


def geosite(code, domains):
    body = field(1, code.upper().encode())
    for kind, value in domains:
        body += field(2, field_int(1, kind) + field(2, value.encode()))
    return field(1, body)


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    out = sys.argv[1]
    ips = geoip("PRIVATE", PRIVATE_IP)
    for arg in sys.argv[2:]:
        code, _, cidrs = arg.partition("=")
        ips += geoip(code, cidrs.split(","))
    for name, data in (("geoip.dat", ips), ("geosite.dat", geosite("PRIVATE", PRIVATE_SITES))):
        path = os.path.join(out, name)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.chmod(path + ".tmp", 0o644)
        os.replace(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
