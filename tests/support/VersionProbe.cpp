// An empty program; the build adds a file-version section to one of its two copies.
int main()
{
    return 0;
}
