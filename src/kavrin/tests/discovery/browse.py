"""Watches the "_kavrin._tcp" services on one IPv4 address with python3-zeroconf and prints
each change as a JSON line: {"event": "added"|"updated"|"removed", "name": ..., "port": ...,
"txt": {...}, "addresses": [...]}. Ends after the given number of seconds."""
import json
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf


def main():
    address, seconds = sys.argv[1], float(sys.argv[2])
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)

    def changed(zeroconf, service_type, name, state_change):
        event = {"event": state_change.name.lower(), "name": name}
        if state_change in (ServiceStateChange.Added, ServiceStateChange.Updated):
            info = zeroconf.get_service_info(service_type, name, timeout=3000)
            if info is not None:
                event["port"] = info.port
                event["txt"] = {k.decode(): (v.decode() if v is not None else None)
                                for k, v in info.properties.items()}
                event["addresses"] = info.parsed_addresses()
        print(json.dumps(event), flush=True)

    ServiceBrowser(zc, "_kavrin._tcp.local.", handlers=[changed])
    print(json.dumps({"event": "browsing"}), flush=True)
    try:
        time.sleep(seconds)
    finally:
        zc.close()


if __name__ == "__main__":
    main()
