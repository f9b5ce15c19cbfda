// Copies the text of the element with id elem to the clipboard, then shows a
// check mark on the button btn's icon for three seconds.
function copyText(btn, elem) {
  const text = document.getElementById(elem).innerText;
  navigator.clipboard.writeText(text).then(
    () => console.log("Text copied to clipboard"),
    (err) => console.log("Text failed to copy: " + err)
  ).finally(() => {
    const icon = btn.querySelector(".bi");
    if (!icon) return;
    icon.classList.replace("bi-clipboard", "bi-clipboard-check");
    setTimeout(() => icon.classList.replace("bi-clipboard-check", "bi-clipboard"), 3000);
  });
}

// Every button with data-copy-target copies the element of that id.
document.addEventListener("DOMContentLoaded", () => {
  document.querySelectorAll("[data-copy-target]").forEach((btn) => {
    btn.addEventListener("click", () => copyText(btn, btn.dataset.copyTarget));
  });
});
