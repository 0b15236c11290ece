// Loads a library on the first call of one of its functions (bind.S). Two
// threads may both look a function up; each stores the same address.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

struct lazy_library {
  void* handle;
  const char* soname;
};

struct lazy_slot {
  void* target;
  const char* name;
  struct lazy_library* library;
};

void* nelvo_lazy_resolve(struct lazy_slot* slot);

void* nelvo_lazy_resolve(struct lazy_slot* slot) {
  struct lazy_library* lib = slot->library;
  void* handle = __atomic_load_n(&lib->handle, __ATOMIC_ACQUIRE);
  if (!handle) {
    // Global, as a library the program was linked with would be.
    handle = dlopen(lib->soname, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
      fprintf(stderr, "cannot load %s: %s\n", lib->soname, dlerror());
      abort();
    }
    __atomic_store_n(&lib->handle, handle, __ATOMIC_RELEASE);
  }
  void* target = dlsym(handle, slot->name);
  if (!target) {
    fprintf(stderr, "%s has no %s: %s\n", lib->soname, slot->name, dlerror());
    abort();
  }
  __atomic_store_n(&slot->target, target, __ATOMIC_RELEASE);
  return target;
}
