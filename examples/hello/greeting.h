/* A second library of the sample, found by the system loader in the unpacked directory. */
#ifdef _WIN32
__declspec(dllimport)
#endif
    const char *greeting(void);
