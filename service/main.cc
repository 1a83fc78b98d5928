// zelFPService: the local service that owns the sensors.
int main() { return 0; }
