// Resource ids of the manager's window, shared by the .rc file and the code.
#define IDI_KVBPACMGR 100
#define IDI_TESTLINK 101
#define IDI_SAVE 102
#define IDI_PRINTDIRECT 103
#define IDI_PRINTREMOTE 104
