// The product version every library of the vault carries, as an ELF note
// (owner "Vault", type 1, the version text): read by the installer in place
// of a version resource.

#ifndef VAULT_PRODUCT_VERSION
#error "VAULT_PRODUCT_VERSION is set by the build"
#endif

asm(".pushsection .note.vault.version,\"a\",@note\n"
    ".balign 4\n"
    ".long 6\n"
    ".long 2f - 1f\n"
    ".long 1\n"
    ".asciz \"Vault\"\n"
    ".balign 4\n"
    "1: .asciz \"" VAULT_PRODUCT_VERSION "\"\n"
    "2: .balign 4\n"
    ".popsection\n");
