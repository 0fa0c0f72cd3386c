#!/usr/bin/python3
# A sub-agent of another codec for the forward daemon's tests: Debian's
# python3-pyagentx (flag set over big-endian fields) serving the two
# objects of tests/system/snmp_peers.h, connected to the socket given.
#   pyagentx_subagent.py SOCKET
import logging
import sys

import pyagentx

# Its log on standard error: "==== Waiting for PDU ====" once registered.
logging.basicConfig(level=logging.INFO, stream=sys.stderr)

pyagentx.SOCKET_PATH = sys.argv[1]


class Values(pyagentx.Updater):
    def update(self):
        self.set_OCTETSTRING("1.0", "qeld one")
        self.set_OCTETSTRING("2.0", "qeld two")


class SubAgent(pyagentx.Agent):
    def setup(self):
        self.register("1.3.6.1.4.1.99999", Values, freq=1)


SubAgent().start()
