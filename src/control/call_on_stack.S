/* call_on_stack(function, stack_top): runs function() on another stack and
 * returns its result on the caller's stack (cdecl, i386). */
    .text
    .globl call_on_stack
    .type call_on_stack, @function
call_on_stack:
    pushl %ebp
    movl %esp, %ebp
    movl 8(%ebp), %eax
    movl 12(%ebp), %esp
    andl $-16, %esp
    call *%eax
    movl %ebp, %esp
    popl %ebp
    ret
    .size call_on_stack, . - call_on_stack
    .section .note.GNU-stack, "", @progbits
