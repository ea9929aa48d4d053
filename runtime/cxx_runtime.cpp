// The few C++ runtime pieces the daemons use, over the C library, so that a
// router image needs no libstdc++ for them. Linked into the daemon programs
// only; their code is built without exceptions and RTTI and allocates with the
// nothrow forms, so a failed allocation is a null pointer there. The throwing
// forms cannot report failure without exceptions and end the process instead,
// as libstdc++ would when nothing can catch.
#include <cstdio>
#include <cstdlib>
#include <new>

namespace std {
const nothrow_t nothrow{};
}

namespace {

void *allocate(std::size_t size) noexcept
{
	return std::malloc(size ? size : 1);
}

[[noreturn]] void out_of_memory(std::size_t size) noexcept
{
	std::fprintf(stderr, "out of memory (%zu bytes)\n", size);
	std::abort();
}

}  // namespace

void *operator new(std::size_t size)
{
	void *p = allocate(size);
	if (!p)
		out_of_memory(size);
	return p;
}

void *operator new[](std::size_t size)
{
	return operator new(size);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
	return allocate(size);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
	return allocate(size);
}

void operator delete(void *p) noexcept
{
	std::free(p);
}

void operator delete[](void *p) noexcept
{
	std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
	std::free(p);
}

void operator delete[](void *p, std::size_t) noexcept
{
	std::free(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
	std::free(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
	std::free(p);
}

// Called through a vtable slot of a pure virtual function during construction
// or destruction: a programming fault.
extern "C" [[noreturn]] void __cxa_pure_virtual()
{
	std::fputs("pure virtual function called\n", stderr);
	std::abort();
}
