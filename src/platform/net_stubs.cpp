// vorn is linked without libcurl and OpenSSL, so that a command that makes no
// request starts without loading them. Each of their functions that the
// program calls (net_functions.inc) is defined here, hidden inside the
// program, as a jump through a slot of its own. The slot starts empty: the
// first call loads the libraries (net_libraries.cpp), finds the function,
// fills the slot and goes on to it with the caller's arguments untouched.
//
// Callers that can report an error call LoadNetLibraries() first; a call that
// comes without it and finds a library missing ends the program with the same
// message.
//
// x86-64 System V only: elsewhere the program is linked with the libraries.

#include <unistd.h>

#include <string>

#include "platform/net_libraries.hpp"

// The slot of a function, followed by the function's name.
extern "C" __attribute__((visibility("hidden"))) void* vorn_net_resolve(void** slot) noexcept {
  vorn::Error err = vorn::platform::LoadNetLibraries();
  const char* name = reinterpret_cast<const char*>(slot + 1);
  void* fn = err ? nullptr : vorn::platform::NetFunction(name);
  if (!fn) {
    std::string text = "error: ";
    text += err ? err.Text() : std::string("the installed libcurl or OpenSSL lacks ") + name;
    text += "\n";
    [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
    ::_exit(1);
  }
  __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  return fn;
}

// The first call of a function comes here with its slot in %r11. Every
// register that can carry an argument (and %al, the count of vector
// registers a variadic call uses) is kept across the lookup.
asm(R"(
  .pushsection .text
  .balign 16
  .type vorn_net_lazy, @function
vorn_net_lazy:
  pushq %rbp
  movq %rsp, %rbp
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  pushq %r11
  subq $128, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  movq %r11, %rdi
  call vorn_net_resolve
  movq %rax, %r10
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $128, %rsp
  popq %r11
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  popq %rbp
  jmp *%r10
  .size vorn_net_lazy, . - vorn_net_lazy

  .macro vorn_net_stub name
  .pushsection .data.vorn_net, "aw"
  .balign 8
.Lslot_\name:
  .quad 0
  .asciz "\name"
  .popsection
  .globl \name
  .hidden \name
  .type \name, @function
  .balign 16
\name:
  movq .Lslot_\name(%rip), %r11
  testq %r11, %r11
  jz 1f
  jmp *%r11
1:
  leaq .Lslot_\name(%rip), %r11
  jmp vorn_net_lazy
  .size \name, . - \name
  .endm
)"
#define VORN_NET(name) "vorn_net_stub " #name "\n"
#include "platform/net_functions.inc"
#undef VORN_NET
    R"(
  .purgem vorn_net_stub
  .popsection
)");
