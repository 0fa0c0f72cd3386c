// nuvrev, the reverse proxy daemon: re-sends the BMC's and the management
// agent's notifications as SNMPv1 traps to the host's trap destinations.
int main()
{
    return 0;
}
