#pragma once

// A replacement of the global allocator for test programs that check what happens when memory
// runs out. Linking it replaces operator new and delete in the whole program, so each such test
// is a program of its own. While armed, it counts allocations and makes one chosen non-throwing
// allocation fail (the library allocates only through the non-throwing forms).
namespace failing_alloc {

// Blocks obtained and not yet released, over the whole program.
long Live();
// Their bytes, as the allocator counts them.
long LiveBytes();
// Allocations of either kind since the last Armed began.
long Allocations();
// Whether the chosen allocation was reached and refused.
bool Injected();

// Arms the allocator for its lifetime: non-throwing allocation number failAt (0-based, counted
// from construction) returns null; -1 fails none.
class Armed {
public:
    explicit Armed(long failAt);
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

} // namespace failing_alloc
