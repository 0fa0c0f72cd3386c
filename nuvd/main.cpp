// nuvd, the forward proxy daemon: carries AgentX traffic between the host's
// management agent and the AgentX master inside the BMC.
int main()
{
    return 0;
}
