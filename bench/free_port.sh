# free_port: a loopback port free at the moment, below the range the system hands out for other
# programs' own sockets, so that no connection of theirs takes it before the server binds it.
free_port() {
  python3 - <<'PY'
import random, socket
for _ in range(100):
    port = random.randint(20000, 32000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])
PY
}
