// A small executable of this machine: the "new build" the updater's tests
// download, check and install.
int main() { return 0; }
