/* The loadable object laid into the overlay as a simulated framework binary. The framework's
   classes and exports live in the process that opens it (platform/coresim); this object only
   makes the open a real one, so a missing or broken framework fails as the loader reports. */
int kelmora_simulated_framework_version(void) { return 1; }
