#!/usr/bin/env python3
# PID 1 of an end-to-end node's PID namespace: starts the node's script and
# then reaps every process that ends in the namespace (services started by
# the systemctl stand-in are orphans), until the test kills the namespace.
import os
import sys
import time

pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(1)
    except InterruptedError:
        pass
