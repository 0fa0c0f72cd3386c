// A sub-agent of another codec for the forward daemon's tests: node's
// net-snmp package (flag set over big-endian fields) serving the two
// objects of tests/system/snmp_peers.h, connected to the socket given.
//   node net_snmp_subagent.js SOCKET
"use strict";
const snmp = require("net-snmp");

// A string port that is no number is a socket path to node's connect().
const agent = snmp.createSubagent({
    master: "localhost",
    masterPort: process.argv[2],
    timeout: 0,
    description: "node net-snmp sub-agent",
});
const mib = agent.getMib();

function scalar(name, oid, value, next) {
    agent.registerProvider({
        name: name,
        type: snmp.MibProviderType.Scalar,
        oid: oid,
        scalarType: snmp.ObjectType.OctetString,
        maxAccess: snmp.MaxAccess["read-only"],
    }, function (error) {
        if (error) {
            console.error("register " + name + ": " + error);
            process.exit(1);
        }
        mib.setScalarValue(name, value);
        next();
    });
}

agent.on("close", function () {
    process.exit(0);
});
agent.on("error", function (error) {
    console.error("sub-agent: " + error);
    process.exit(1);
});
agent.open(function (error) {
    if (error) {
        console.error("open: " + error);
        process.exit(1);
    }
    scalar("qeldOne", "1.3.6.1.4.1.99999.1", "qeld one", function () {
        scalar("qeldTwo", "1.3.6.1.4.1.99999.2", "qeld two", function () {
            console.log("serving");
        });
    });
});
